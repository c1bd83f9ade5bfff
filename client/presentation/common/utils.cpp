/*
 * Turns errors into user texts, checks whether a host name resolves, and computes sizes from the
 * screen's measures. HTTP errors get fixed English texts, except that a 500 reply may supply its
 * own message; domain failures use their own text or a localised one.
 */
#include "presentation/common/utils.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QPromise>
#include <cmath>
#include <memory>

#include "domain/config/settings.h"
#include "domain/core/response_model/zelvor_response.h"
#include "presentation/common/localization/translations.h"

namespace {

const QString kGeneric = QStringLiteral(
    "Sorry we are currently unable to service your request. Please try after some time.");

QString badResponseText(const std::optional<HttpResponse> &response) {
    // No response counts as status 0 and ends in the default case, so in the 500 case the optional
    // is known to hold a value.
    const int status = response ? response->statusCode : 0;
    switch (status) {
        case 400:
            return QStringLiteral("Something went wrong please try after some time");
        case 404:
            return QStringLiteral("The server can not find the requested resource.");
        case 500:
            if (response->data.is_object()) {
                // A body of another shape, or one with a missing or empty message, falls through
                // to the generic text.
                try {
                    const auto body = ZelvorResponse::fromJson(response->data);
                    if (body.message && !body.message->empty())
                        return QString::fromStdString(*body.message);
                } catch (const JsonTypeError &) {
                }
            }
            return kGeneric;
        default:
            return kGeneric;
    }
}

}  // namespace

QString AppUtils::handleError(const HttpError &error) {
    switch (error.type) {
        case HttpError::Type::connectionTimeout:
        case HttpError::Type::connectionError:
            return QStringLiteral("Connection timeout with API server");
        case HttpError::Type::sendTimeout:
            return QStringLiteral("Send timeout in connection with API server");
        case HttpError::Type::receiveTimeout:
            return QStringLiteral("Receive timeout in connection with API server");
        case HttpError::Type::badCertificate:
            return QStringLiteral("Bad certificate");
        case HttpError::Type::badResponse:
            return badResponseText(error.response);
        case HttpError::Type::cancel:
            return QStringLiteral("Request to API server was cancelled");
        case HttpError::Type::unknown:
            break;
    }
    return QStringLiteral("Unkown error occurred");
}

QFuture<bool> AppUtils::hasNetwork() {
    // Shared with the lookup callback, which keeps the promise alive after this function has
    // returned.
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    const QString host =
        AppSettings::text(QStringLiteral("cloud/reachabilityHost"), QStringLiteral("example.com"));
    // The application object as context makes the callback run in its thread, through the event
    // loop. A failed lookup yields false, not an exception.
    QHostInfo::lookupHost(host, QCoreApplication::instance(), [promise](const QHostInfo &info) {
        const auto addresses = info.addresses();
        promise->addResult(info.error() == QHostInfo::NoError && !addresses.isEmpty() &&
                           !addresses.first().isNull());
        promise->finish();
    });
    return future;
}

QString AppUtils::failureText(const Failure &failure) {
    return failure.match(
        [](const Failure::ServerError &) {
            return localizedText(QStringLiteral("server_error_message"));
        },
        [](const Failure::ErrorMessage &m) {
            return m.errorMessage.isEmpty() ? localizedText(QStringLiteral("server_error_message"))
                                            : m.errorMessage;
        });
}

double AppUtils::scaledSize(double x, double width, double height, double ratio) {
    const double area = std::abs(width * height * ratio);
    // The logarithm of 0 is minus infinity, so an empty area gives 0. Example: x = 18 on 1024 x
    // 512 at ratio 2 has an area of 2^20, which gives 18 * 20 / 18 = 20.
    if (area <= 0) return 0;
    return x * std::log2(area) / 18.0;
}

bool AppUtils::isMobileScreen(double width, double height) {
    // Tests the shorter side: 800 x 599 is mobile, 600 x 800 is not.
    return width <= height ? width < 600 : height < 600;
}

bool AppUtils::isDesktop() {
#if defined(Q_OS_LINUX) || defined(Q_OS_MACOS) || defined(Q_OS_WIN)
    // Decided when the program is built, not while it runs.
    return true;
#else
    return false;
#endif
}
