#pragma once
// The cloud API as the facades reach it: requests by URL, and the reply or the error in its
// place. The program's HTTP client provides it.
#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>
#include <variant>

#include "domain/core/json_record.h"

// Header fields in the order they were set; names compare without regard to case.
class HttpHeaders {
  public:
    void set(const QByteArray &name, const QByteArray &value);
    std::optional<QByteArray> value(const QByteArray &name) const;
    bool contains(const QByteArray &name) const { return value(name).has_value(); }
    const QList<QPair<QByteArray, QByteArray>> &fields() const { return m_fields; }

  private:
    QList<QPair<QByteArray, QByteArray>> m_fields;
};

struct HttpResponse {
    int statusCode = 0;
    HttpHeaders headers;
    // The body: decoded JSON when the server declares a JSON content type, else the body text as
    // a JSON string; null when there is no body.
    Json data;
};

struct HttpError {
    enum class Type {
        connectionTimeout,
        sendTimeout,
        receiveTimeout,
        badCertificate,
        badResponse,  // a reply with a status outside 200 to 299, attached as `response`
        cancel,
        connectionError,  // no connection could be made
        unknown,
    };
    Type type = Type::unknown;
    std::optional<HttpResponse> response;
    QString message;  // the transport's own description, for logs
};

using HttpResult = std::variant<HttpResponse, HttpError>;

class CloudClient {
  public:
    virtual ~CloudClient() = default;
    // `url` is complete, or relative to the configured base URL. The answer completes on the
    // user-interface thread: the reply (status 200 to 299) or the error.
    virtual QFuture<HttpResult> get(const QString &url) = 0;
    virtual QFuture<HttpResult> post(const QString &url,
                                     std::optional<Json> body = std::nullopt) = 0;
    // Turns an error of this client into the fixed text a person is shown. A plain function,
    // so that answers that arrive while the client itself goes still read.
    using ErrorText = QString (*)(const HttpError &error);
    virtual ErrorText errorText() const = 0;
};
