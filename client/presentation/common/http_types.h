#pragma once
// What travels through CloudApiClient: a request on its way through the interceptors, and the
// reply or the error in its place (domain/service/cloud_client.h).
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "domain/service/cloud_client.h"

struct HttpRequestOptions {
    QByteArray method;  // "GET" or "POST"
    QUrl url;
    HttpHeaders headers;
    std::optional<Json> body;
};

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
