/*
 * Sends verification codes and checks them against the user held in the session. A send fills in
 * the user's address and posts through the base worker. A check goes through CheckCode, which
 * posts the code, clears the matching Required flag on the cloud side and then asks for the next
 * owed step: e-mail first, then SMS, then app. The D classes' RequestVector passes the check's
 * answer on to the sign-in's completion.
 */
#include "v1/http_worker_codes.h"

#include <functional>

#include "session.h"
#include "v1/http_worker_login.h"

namespace zelvor {

namespace {

constexpr int kCodeType = 1000;

enum class Step { kEmail, kSms, kApp };

// The code check shared by the three kinds: `key` carries the current user's address for the
// cloud. Only the cloud side (the daemon's) updates the session: a client process that hosts
// no daemon has nothing to update, and one that hosts it must not apply the step twice.
json CheckCode(HttpWorker &worker, bool cloudSide, const json &request, Step step,
               const std::function<json(const json &)> &post) {
    const std::string code = GetStr(request, "verificationCode", "");
    if (code.empty()) return InitResponse("Verification code required");
    json body = request.is_object() ? request : json::object();
    // This copy only supplies the address. The session is read again after the post, because
    // writing this copy back would undo changes made while the post was under way.
    const User current = Session::GetUser();
    switch (step) {
        case Step::kEmail:
            body["email"] = current.email;
            break;
        case Step::kSms:
            body["phoneNumber"] = current.phoneNumber;
            break;
        case Step::kApp:
            body["accessCode"] = current.accessCode;
            break;
    }
    json answer = post(body);
    if (!IsResponseOK(answer) || !cloudSide) return answer;

    // Declared outside the block so that the choice of the next step uses the record just written,
    // while the lock is already released before a text message is sent.
    User u;
    {
        // Read, clear and write back as one step, so two checks answered together both keep
        // their clearings.
        auto lock = Session::SessionLock();
        u = Session::GetUser();
        switch (step) {
            case Step::kEmail:
                u.emailAuthRequired = false;
                u.emailAuthCode = code;
                break;
            case Step::kSms:
                u.smsAuthRequired = false;
                u.smsAuthCode = code;
                break;
            case Step::kApp:
                u.appAuthRequired = false;
                u.appAuthCode = code;
                break;
        }
        Session::SetUser(u);
    }
    // Sends the text at once, so the caller need not ask for it. With all three steps owed, an
    // accepted e-mail code leads here and the app step is left for the SMS check. A failed send is
    // returned as it is; otherwise the message names the step still pending.
    if (step == Step::kEmail && u.smsAuthRequired) {
        json result = HttpWorkerSmsSend::SendSms(nullptr, answer);
        json pending = worker.CheckMfaRequiredAnyway();
        if (IsResponseOK(result) && !pending.is_null()) result["message"] = pending["message"];
        return result;
    }
    // Nothing is sent for the app step; the caller is just told that it is owed.
    if (step != Step::kApp && u.appAuthRequired) return worker.CheckMfaRequiredAnyway();
    return answer;
}

// A send started by a sign-in carries the sign-in's keys, all but its password: the code
// endpoints have no use for it.
json CodeSendBody(const HttpWorker &cloud, const json &request) {
    // The wrapped request must be an object, as erasing a key from another kind of JSON value
    // throws.
    json body = cloud.WrapRequestForwardByCli(request);
    body.erase("password");
    return body;
}

// Without a parameter the code is empty, which CheckCode refuses before it posts anything.
json CodeFromParams(const std::vector<std::string> &params) {
    return json{{"verificationCode", params.empty() ? std::string() : params[0]}};
}

}  // namespace

json HttpWorkerEmailSend::Request(const json &request) {
    json body = request.is_object() ? request : json::object();
    const User current = Session::GetUser();
    // The session's address replaces one given in the request, so a code goes only to the current
    // user.
    body["email"] = current.email;
    body["type"] = kCodeType;
    // The qualified name reaches the base version; a plain call would come back to this override
    // without end.
    json answer = HttpWorker::Request(body);
    if (IsResponseOK(answer)) answer["user"] = PublicUserJson(current);
    return answer;
}

json HttpWorkerEmailSend::Response(const json &request) {
    if (!Session::GetUser().emailAuthRequired) return InitResponse("Not MFA Email pending");
    return HttpWorker::Response(request);
}

// The reply is touched only after a successful send, so on failure the caller's object is
// unchanged and the send's own answer comes back.
json HttpWorkerEmailSend::SendMail(const json &request, json &reply) {
    HttpWorkerEmailSend cloud;
    json answer = cloud.Request(CodeSendBody(cloud, request));
    if (!IsResponseOK(answer)) return answer;
    reply["user"] = PublicUserJson(Session::GetUser());
    reply["sentEmail"] = true;
    return reply;
}

json HttpWorkerSmsSend::Request(const json &request) {
    json body = request.is_object() ? request : json::object();
    const User current = Session::GetUser();
    body["phoneNumber"] = current.phoneNumber;
    body["type"] = kCodeType;
    json answer = HttpWorker::Request(body);
    if (IsResponseOK(answer)) answer["user"] = PublicUserJson(current);
    return answer;
}

json HttpWorkerSmsSend::Response(const json &request) {
    // The e-mail step comes first.
    const User current = Session::GetUser();
    // With both steps owed an SMS is refused until the e-mail code has been accepted and its flag
    // cleared.
    if (!current.smsAuthRequired || current.emailAuthRequired)
        return InitResponse("Not MFA SMS pending");
    return HttpWorker::Response(request);
}

json HttpWorkerSmsSend::SendSms(const json &request, json &reply) {
    HttpWorkerSmsSend cloud;
    json answer = cloud.Request(CodeSendBody(cloud, request));
    if (!IsResponseOK(answer)) return answer;
    reply["sentSms"] = true;
    return reply;
}

// The plain class counts as the cloud side and updates the session. The D twin sets
// zelvordWorker_, so for it CheckCode posts and returns the answer without touching the session.
json HttpWorkerEmailCheck::Request(const json &request) {
    return CheckCode(*this, !zelvordWorker_, request, Step::kEmail,
                     [this](const json &body) { return HttpWorker::Request(body); });
}

json HttpWorkerSmsCheck::Request(const json &request) {
    return CheckCode(*this, !zelvordWorker_, request, Step::kSms,
                     [this](const json &body) { return HttpWorker::Request(body); });
}

json HttpWorkerAppCheck::Request(const json &request) {
    return CheckCode(*this, !zelvordWorker_, request, Step::kApp,
                     [this](const json &body) { return HttpWorker::Request(body); });
}

// Request here is the inherited one. Its answer is handed on whether it succeeded or not, so the
// completion step also receives refusals and still-pending answers.
json HttpWorkerEmailCheckD::RequestVector(const std::vector<std::string> &params) {
    return HttpWorkerLoginByAccessCodeD::doLoginByAccessCodeAfterMfa(
        Request(CodeFromParams(params)));
}

json HttpWorkerSmsCheckD::RequestVector(const std::vector<std::string> &params) {
    return HttpWorkerLoginByAccessCodeD::doLoginByAccessCodeAfterMfa(
        Request(CodeFromParams(params)));
}

json HttpWorkerAppCheckD::RequestVector(const std::vector<std::string> &params) {
    return HttpWorkerLoginByAccessCodeD::doLoginByAccessCodeAfterMfa(
        Request(CodeFromParams(params)));
}

// The request is ignored. Unlike the other workers here, this class does not override
// CheckMfaRequired, so the inherited check applies to it.
json HttpWorkerAuthSendD::Response(const json &) {
    return InitResponseOK();
}

}  // namespace zelvor
