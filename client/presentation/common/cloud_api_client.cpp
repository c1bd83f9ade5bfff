/*
 * Sends HTTP requests through a chain of interceptors and delivers each result as a future. send()
 * completes the URL and headers and runs the onRequest steps; transmit() then makes the network
 * call and leaves a response or an error in the shared exchange. That outcome selects the
 * onResponse or onError steps, after which the promise is fulfilled. Each stage starts the next
 * through a callback, so an interceptor can hold a request back, and one that never calls its
 * `next` leaves the future unfinished.
 */
#include "presentation/common/cloud_api_client.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include "domain/config/config.h"
#include "domain/config/settings.h"
#include "presentation/common/auth_interceptor.h"
#include "presentation/common/client_headers_interceptor.h"
#include "presentation/common/log_interceptor.h"
#include "presentation/common/network_handler_interceptor.h"
#include "presentation/common/utils.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"

Q_LOGGING_CATEGORY(lcCloud, "zelvor.cloud")

namespace {

QByteArray clientType() {
#if defined(Q_OS_LINUX) || defined(Q_OS_MACOS) || defined(Q_OS_WIN)
    return "DESKTOP";
#else
    return "MOBILE";
#endif
}

// An empty body gives JSON null, a body declared as JSON gives the parsed value, and the rest
// becomes a JSON string. So {"a":1} sent as application/json is an object, but sent as text/plain
// it is a string of seven characters.
Json decodeBody(const QByteArray &body, const QByteArray &contentType) {
    if (body.isEmpty()) return Json();
    const QByteArray type = contentType.toLower();
    // Searching within the value allows for parameters such as a charset, and "+json" covers types
    // like application/problem+json.
    if (type.contains("application/json") || type.contains("+json")) {
        try {
            return Json::parse(body.constData(), body.constData() + body.size());
        } catch (const Json::parse_error &) {
            // declared JSON but is not: the caller gets the text
        }
    }
    // The passage through QString replaces invalid bytes, so the stored string is valid UTF-8
    // whatever the server sent.
    return Json(QString::fromUtf8(body).toStdString());
}

// Classifies failures that Qt reports itself. A time-out of our own timer shows up here as a
// cancelled operation, so transmit() lets its own record of the time-out take precedence.
HttpError::Type transportErrorType(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
            return HttpError::Type::connectionError;
        case QNetworkReply::TimeoutError:
            return HttpError::Type::connectionTimeout;
        case QNetworkReply::SslHandshakeFailedError:
            return HttpError::Type::badCertificate;
        case QNetworkReply::OperationCanceledError:
            return HttpError::Type::cancel;
        default:
            return HttpError::Type::unknown;
    }
}

// Runs one step kind of every interceptor in order, then `done`.
using Step = void (Interceptor::*)(HttpExchange &, Interceptor::Next);
// Each interceptor's `next` calls this again with the following index; with four interceptors,
// index 4 runs `done`. The vector is captured by reference, so it must outlive the chain and keep
// its contents. An interceptor must call `next` once, as a second call would run the later steps
// again.
void runSteps(const std::vector<std::unique_ptr<Interceptor>> &interceptors, std::size_t index,
              Step step, const std::shared_ptr<HttpExchange> &exchange,
              std::function<void()> done) {
    if (index == interceptors.size()) {
        done();
        return;
    }
    Interceptor *interceptor = interceptors[index].get();
    (interceptor->*step)(*exchange, [&interceptors, index, step, exchange, done = std::move(done)] {
        runSteps(interceptors, index + 1, step, exchange, done);
    });
}

}  // namespace

static std::optional<QSslConfiguration> cloudTlsConfiguration() {
    const QString caFile = AppSettings::text(QStringLiteral("cloud/caFile"), QString());
    if (caFile.isEmpty()) return std::nullopt;
    // The file's authorities replace the system's, as the daemon's cloud CA setting does. A
    // file without a certificate leaves none, so nothing is trusted rather than everything.
    const QList<QSslCertificate> authorities = QSslCertificate::fromPath(caFile);
    if (authorities.isEmpty())
        qCWarning(lcCloud) << "cloud/caFile holds no certificate; no cloud server is trusted:"
                           << caFile;
    // Starting from the default configuration keeps its other TLS settings.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(authorities);
    return tls;
}

CloudApiClient::CloudApiClient(Zelvord &zelvord, Timeouts timeouts, QObject *parent)
    : QObject(parent),
      m_network(new QNetworkAccessManager(this)),
      m_timeouts(timeouts),
      m_tls(cloudTlsConfiguration()) {
    // This order holds for requests, responses and errors alike. The device id step may wait for
    // the daemon, so authorization comes after it and reads the token when that wait is over.
    m_interceptors.push_back(std::make_unique<NetworkHandlerInterceptor>(this));
    m_interceptors.push_back(std::make_unique<ClientHeadersInterceptor>(zelvord, this));
    m_interceptors.push_back(std::make_unique<AuthInterceptor>());
    m_interceptors.push_back(std::make_unique<LoggingInterceptor>());
}

CloudApiClient::~CloudApiClient() = default;

QFuture<HttpResult> CloudApiClient::get(const QString &url) {
    return send({"GET", QUrl(url), {}, std::nullopt});
}

QFuture<HttpResult> CloudApiClient::post(const QString &url, std::optional<Json> body) {
    return send({"POST", QUrl(url), {}, std::move(body)});
}

CloudClient::ErrorText CloudApiClient::errorText() const {
    return &AppUtils::handleError;
}

QFuture<HttpResult> CloudApiClient::send(HttpRequestOptions request) {
    // The usual rules for relative URLs apply. With a base path of /v1/, "user" becomes /v1/user;
    // with a base path of /v1, or with "/user", the result is /user.
    if (request.url.isRelative())
        request.url = QUrl(AppConfig::getConfig()->apiBaseUrl()).resolved(request.url);
    request.headers.set("accept", "application/json");
    request.headers.set("Content-Type", "application/json");
    request.headers.set("X-Client-Type", clientType());

    // QPromise can only be moved, while std::function needs a callable that can be copied, so the
    // callbacks share the promise through a pointer.
    auto promise = std::make_shared<QPromise<HttpResult>>();
    promise->start();
    QFuture<HttpResult> future = promise->future();
    // The callbacks share this one exchange, which keeps the request and its outcome alive until
    // the last of them is gone.
    auto exchange = std::make_shared<HttpExchange>();
    exchange->request = std::move(request);

    // One of the two must be set by now, since the response is read without a test when there is
    // no error. If both are set, the error wins.
    auto finish = [promise, exchange] {
        if (exchange->error) {
            promise->addResult(HttpResult(*exchange->error));
        } else {
            promise->addResult(HttpResult(*exchange->response));
        }
        promise->finish();
    };
    runSteps(m_interceptors, 0, &Interceptor::onRequest, exchange, [this, exchange, finish] {
        transmit(exchange, [this, exchange, finish] {
            // Chosen once, before the first step. An interceptor that changes the error afterwards
            // alters what `finish` delivers, but not which kind of step the others run.
            const Step step = exchange->error ? &Interceptor::onError : &Interceptor::onResponse;
            runSteps(m_interceptors, 0, step, exchange, finish);
        });
    });
    return future;
}

// Starts the transfer and returns at once; `done` runs when the reply has finished. The request is
// built here, after the onRequest steps, so that it carries the headers they set.
void CloudApiClient::transmit(const std::shared_ptr<HttpExchange> &exchange,
                              std::function<void()> done) {
    const HttpRequestOptions &options = exchange->request;
    QNetworkRequest request(options.url);
    if (m_tls) request.setSslConfiguration(*m_tls);
    for (const auto &[name, value] : options.headers.fields()) {
        // A null value would remove the header; an empty one is still sent.
        request.setRawHeader(name, value.isNull() ? QByteArray("") : value);
    }
    // Every method other than GET goes out as a POST, so a new method needs its own branch here.
    QNetworkReply *reply =
        options.method == "GET"
            ? m_network->get(request)
            : m_network->post(request, options.body ? QByteArray::fromStdString(
                                                          json_record::dump(*options.body))
                                                    : QByteArray());

    // Our own timer, so that a connect time-out and a receive time-out can be told apart.
    struct Transfer {
        bool receiving = false;
        std::optional<HttpError::Type> timedOut;
    };
    // Shared because the handlers below run after this function has returned.
    auto transfer = std::make_shared<Transfer>();
    // As a child of the reply, the timer is deleted with it and cannot fire for a reply that is
    // gone.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, [reply, transfer] {
        // Recorded before abort(), because aborting finishes the reply and the finished handler
        // reads this value.
        transfer->timedOut = transfer->receiving ? HttpError::Type::receiveTimeout
                                                 : HttpError::Type::connectionTimeout;
        reply->abort();
    });
    timer->start(m_timeouts.connect);
    // Starting a running timer restarts it, so the limit is on silence and not on the whole reply.
    // With 60 seconds, a reply whose pieces come 50 seconds apart is not cut off, however long it
    // takes in all.
    auto receiving = [timer, transfer, receive = m_timeouts.receive] {
        transfer->receiving = true;
        timer->start(receive);
    };
    // The connection is made once TLS is up or the request has gone out; a request on a reused
    // connection (or without a body over plain HTTP) shows neither, and the connect time-out
    // then stands until the first byte of the reply.
    connect(reply, &QNetworkReply::encrypted, timer, receiving);
    connect(reply, &QNetworkReply::requestSent, timer, receiving);
    connect(reply, &QNetworkReply::metaDataChanged, timer, receiving);
    connect(reply, &QNetworkReply::readyRead, timer, receiving);

    // Failed and aborted replies also emit finished, so the outcome is recorded here in every
    // case. With the client as context, nothing is called once the client is destroyed.
    connect(reply, &QNetworkReply::finished, this, [reply, exchange, transfer, done] {
        // The reply is the sender of this signal, so its deletion is put off to the event loop and
        // it can still be read below.
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A time-out outranks the status: if a 200 and part of its body arrived before the receive
        // limit struck, the result is receiveTimeout without a response.
        if (status.isValid() && !transfer->timedOut) {
            HttpResponse response;
            response.statusCode = status.toInt();
            for (const auto &[name, value] : reply->rawHeaderPairs())
                response.headers.set(name, value);
            response.data =
                decodeBody(reply->readAll(),
                           reply->header(QNetworkRequest::ContentTypeHeader).toString().toUtf8());
            if (response.statusCode >= 200 && response.statusCode <= 299) {
                exchange->response = std::move(response);
            } else {
                // The response travels with the error, so a 404 still gives the caller its status,
                // headers and decoded body.
                exchange->error = HttpError{HttpError::Type::badResponse, std::move(response),
                                            reply->errorString()};
            }
        } else {
            // Without this preference for timedOut, a time-out would be reported as `cancel`,
            // because that is how an aborted reply appears.
            const auto type = transfer->timedOut.value_or(transportErrorType(reply->error()));
            exchange->error = HttpError{type, std::nullopt, reply->errorString()};
        }
        done();
    });
}

std::unique_ptr<CloudApiClient> ApiClientModule::apiClient() {
    // Uses the default time-outs and no parent, so the returned pointer is the only owner. The
    // daemon binding is held by reference and must outlive the client.
    return std::make_unique<CloudApiClient>(ZelvordImpl::instance());
}
