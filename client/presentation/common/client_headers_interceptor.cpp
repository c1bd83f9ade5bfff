/*
 * Adds the device id header to requests, asking the daemon binding for the id while the cache is
 * empty. Such a request waits for the answer and then goes on with or without the header.
 */
#include "presentation/common/client_headers_interceptor.h"

#include "domain/core/async.h"
#include "domain/service/zelvord.h"

ClientHeadersInterceptor::ClientHeadersInterceptor(Zelvord &zelvord, QObject *guard)
    : m_zelvord(zelvord), m_guard(guard) {}

void ClientHeadersInterceptor::onRequest(HttpExchange &exchange, Next next) {
    // The exchange is held by reference across the wait. It stays alive because the `next` that
    // CloudApiClient passes holds a shared pointer to it.
    auto setHeader = [this, &exchange, next = std::move(next)] {
        if (!m_deviceId.isEmpty()) exchange.request.headers.set("X-Device-Id", m_deviceId.toUtf8());
        next();
    };
    if (!m_deviceId.isEmpty()) {
        setHeader();
        return;
    }
    // The binding never fails: on failure or time-out it answers nothing, and we go on without.
    whenDone(m_zelvord.getDeviceInfoZelvord(), m_guard.data(),
             [this, setHeader = std::move(setHeader)](std::optional<DeviceInformation> info) {
                 if (info && info->deviceInfo && info->deviceInfo->deviceId)
                     m_deviceId = QString::fromStdString(*info->deviceInfo->deviceId);
                 setHeader();
             });
}
