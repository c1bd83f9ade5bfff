#pragma once
#include <QObject>
#include <QPointer>

#include "presentation/common/http_types.h"

class Zelvord;

// Sends the device id that the daemon library reports as "X-Device-Id". The id is asked for
// until one request obtains a non-empty one, and kept for the rest of the run.
class ClientHeadersInterceptor final : public Interceptor {
  public:
    explicit ClientHeadersInterceptor(Zelvord &zelvord, QObject *guard);
    void onRequest(HttpExchange &exchange, Next next) override;

  private:
    Zelvord &m_zelvord;
    QPointer<QObject> m_guard;
    QString m_deviceId;  // the cache; empty until known
};
