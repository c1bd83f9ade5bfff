#pragma once
// What travels through CloudApiClient: a request, the reply, or the error in its place.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <functional>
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

struct HttpRequestOptions {
    QByteArray method;  // "GET" or "POST"
    QUrl url;
    HttpHeaders headers;
    std::optional<Json> body;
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

// One request on its way through the interceptors.
struct HttpExchange {
    HttpRequestOptions request;
    // The user whose session the request was sent in (the current one then), if any.
    std::optional<QString> sessionUser;
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
};

// A step on the road of every request. Each step may wait (for a name lookup, for the daemon)
// and calls `next` when it is done; the default steps pass everything on unchanged.
class Interceptor {
  public:
    using Next = std::function<void()>;
    virtual ~Interceptor() = default;
    virtual void onRequest(HttpExchange &, Next next) { next(); }
    virtual void onResponse(HttpExchange &, Next next) { next(); }
    virtual void onError(HttpExchange &, Next next) { next(); }
};
