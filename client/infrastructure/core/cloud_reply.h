#pragma once
// How a facade turns what the cloud client answers into its result: an error of the HTTP
// client becomes the client's fixed user text for it, any other fault (a body that is no JSON
// object, a value of the wrong type) the fault's own description. Nothing throws out.
#include <QFuture>
#include <QString>
#include <optional>
#include <string>

#include "domain/core/async.h"
#include "domain/core/response_model/zelvor_response.h"
#include "domain/core/result.h"
#include "domain/service/cloud_client.h"
#include "domain/service/session_values.h"

namespace cloud_reply {

// The text of a reply that did not succeed: its "message", or the empty text.
inline Failure message(const JText &text) {
    return Failure::errorMessage(QString::fromStdString(text.value_or(std::string())));
}

inline Failure description(const std::exception &e) {
    return Failure::errorMessage(QString::fromUtf8(e.what()));
}

// `read` gets the reply body (as CloudApiClient decoded it) and answers the result; what it
// throws becomes an ErrorMessage with its description.
template <class R, class Read>
R readResult(CloudClient::ErrorText errorText, const HttpResult &result, Read &read) {
    if (const auto *error = std::get_if<HttpError>(&result))
        return Failure::errorMessage(errorText(*error));
    try {
        return read(std::get<HttpResponse>(result).data);
    } catch (const std::exception &e) {
        return description(e);
    }
}

// The same on a request still in flight; the answer completes on the user-interface thread,
// where the client answers.
template <class R, class Read>
QFuture<R> read(const CloudClient &client, QFuture<HttpResult> request, Read read) {
    return request.then(
        QtFuture::Launch::Sync,
        [errorText = client.errorText(), read = std::move(read)](HttpResult result) mutable {
            return readResult<R>(errorText, result, read);
        });
}

// A stored value for a path place; a missing one is written "null", as the path table's
// formatter has always done.
QString pathValue(const SessionValues &session, const QString &key);

}  // namespace cloud_reply
