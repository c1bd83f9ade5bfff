#pragma once
#include <QFuture>
#include <QObject>
#include <QSslConfiguration>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "presentation/common/http_types.h"

class QNetworkAccessManager;
class Zelvord;

struct CloudApiTimeouts {
    // From sending until the request has gone out.
    std::chrono::milliseconds connect{60000};
    // While waiting for the reply, restarted by every piece of it that arrives.
    std::chrono::milliseconds receive{60000};
};

// The program's one HTTP client for the service's cloud API. Every request goes out with the
// default headers ("accept" and "Content-Type" application/json, "X-Client-Type") and through
// the interceptors in this order: reachability, device id, authorization, 401 handling. No
// retry and no token refresh happen on this road.
//
// With the setting "cloud/caFile" the cloud's certificate must come from the authorities in
// that file (PEM) instead of the system's.
//
// Runs on the user-interface thread; the answer is the reply (status 200 to 299) or an
// HttpError, which AppUtils::handleError turns into the user's text.
class CloudApiClient final : public QObject, public CloudClient {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CloudApiClient)

  public:
    using Timeouts = CloudApiTimeouts;

    explicit CloudApiClient(Zelvord &zelvord, Timeouts timeouts = {}, QObject *parent = nullptr);
    ~CloudApiClient() override;

    // `url` is complete, or relative to the configured base URL.
    QFuture<HttpResult> get(const QString &url) override;
    QFuture<HttpResult> post(const QString &url, std::optional<Json> body = std::nullopt) override;
    // AppUtils::handleError.
    ErrorText errorText() const override;

  private:
    QFuture<HttpResult> send(HttpRequestOptions request);
    void transmit(const std::shared_ptr<HttpExchange> &exchange, std::function<void()> done);

    QNetworkAccessManager *m_network;
    Timeouts m_timeouts;
    // From the setting "cloud/caFile" at construction; none keeps the system's authorities.
    std::optional<QSslConfiguration> m_tls;
    std::vector<std::unique_ptr<Interceptor>> m_interceptors;
};

// Makes the client for the dependency container.
class ApiClientModule {
  public:
    static std::unique_ptr<CloudApiClient> apiClient();
};
