/*
 * Carries out the account operations as cloud requests and turns the replies into typed results. A
 * method builds a JSON body and a path, hands the pending request to cloud_reply::read, and a
 * small reader lambda picks the success value or the refusal's message. The three sign-in methods
 * share readSignIn, and the calls without a value share noValue. A reader may throw on malformed
 * data, because readResult turns the exception into a Failure. Reading the settings is the one
 * operation with two steps: when the cloud has none for the user, it saves the defaults and
 * answers with that second reply.
 */
#include "infrastructure/auth/auth_facade_impl.h"

#include "domain/config/config.h"
#include "domain/core/request_model/signup_request.h"
#include "domain/core/request_model/sso_login_request.h"
#include "domain/core/request_model/sso_register_request.h"
#include "infrastructure/core/api_constants.h"
#include "infrastructure/core/cloud_reply.h"

namespace {

// QString is UTF-16, while the JSON bodies hold std::string; toStdString() converts to UTF-8.
std::string text(const QString &s) {
    return s.toStdString();
}

// A user that the program could not work with: storing it would leave a session without the
// ids or the token that every later call needs.
std::optional<Failure> incomplete(const User &user) {
    // A value here means "refuse this user"; nullopt means the user can be passed on.
    if (!user.hasSession())
        return Failure::errorMessage(QStringLiteral("Sign-in reply incomplete"));
    return std::nullopt;
}

// How strictly a reader treats a successful or challenging reply whose "data" is null, a list or a
// plain value.
enum class DataRule {
    objectOnly,     // "data" must be an object
    objectOrEmpty,  // anything else reads as an empty object (the single sign-on replies)
};

// Answers a reference, so the empty object is static and outlives the call. For example, "data":
// null gives {} under objectOrEmpty, but throws under objectOnly, and the caller then receives a
// Failure with the text of the exception. Call it only from a reader that runs inside readResult,
// which does the catching.
const Json &dataObject(const Json &data, DataRule rule) {
    static const Json empty = Json::object();
    if (data.is_object()) return data;
    if (rule == DataRule::objectOrEmpty) return empty;
    throw JsonTypeError("\"data\" must be an object");
}

// The three sign-in replies: a user, a challenge (refused but with "data"), or the message.
SignInResult readSignIn(const Json &body, DataRule rule) {
    // The order of the tests decides the outcome. A missing "succeeded" counts as false; a refused
    // reply with non-null "data" is a challenge even if it also carries a message; only with null
    // "data" does the message become the Failure.
    const ZelvorResponse reply = ZelvorResponse::fromJson(body);
    if (reply.succeeded.value_or(false)) {
        User user = User::fromJson(dataObject(reply.data, rule));
        // This check matters most under objectOrEmpty, where a successful reply without "data" is
        // read from {} and gets this far without an exception.
        if (auto failure = incomplete(user)) return *failure;
        return user;
    }
    if (!reply.data.is_null()) return MFAResponse::fromMap(dataObject(reply.data, rule));
    return cloud_reply::message(reply.message);
}

// The common tail of password and single sign-on sign-in. The rule is captured by value, since the
// reader runs after this function has returned.
QFuture<SignInResult> signIn(const CloudClient &client, QFuture<HttpResult> request,
                             DataRule rule) {
    return cloud_reply::read<SignInResult>(
        client, std::move(request), [rule](const Json &body) { return readSignIn(body, rule); });
}

// A call whose success carries no value.
QFuture<Result<Unit>> noValue(const CloudClient &client, QFuture<HttpResult> request) {
    // The return type is spelled out because the two branches return different types, Unit and
    // Failure, which a lambda cannot deduce to one.
    return cloud_reply::read<Result<Unit>>(
        client, std::move(request), [](const Json &body) -> Result<Unit> {
            const ZelvorResponse reply = ZelvorResponse::fromJson(body);
            // Any "data" in a successful reply is ignored.
            if (reply.succeeded.value_or(false)) return Unit{};
            return cloud_reply::message(reply.message);
        });
}

// Used as the reader of updateSystemSetting and, for the ordinary case, inside the reader of
// getSystemSetting, so both accept the same replies.
Result<SystemSetting> readSetting(const Json &body) {
    const ZelvorResponse reply = ZelvorResponse::fromJson(body);
    if (reply.succeeded.value_or(false))
        return SystemSetting::fromJson(dataObject(reply.data, DataRule::objectOnly));
    return cloud_reply::message(reply.message);
}

}  // namespace

// Both services are held by reference and must outlive this object.
AuthFacadeImpl::AuthFacadeImpl(CloudClient &client, const SessionValues &session, QObject *parent)
    : QObject(parent), m_client(client), m_session(session) {}

QFuture<SignInResult> AuthFacadeImpl::signInWithEmailAndPassword(const EmailAddress &email,
                                                                 const Password &password) {
    Json body{{"email", text(email.getOrCrash())}, {"password", text(password.getOrCrash())}};
    return signIn(m_client, m_client.post(ApiConstants::signIn(), std::move(body)),
                  DataRule::objectOnly);
}

QFuture<Result<SsoInitResponse>> AuthFacadeImpl::ssoInit(const QString &provider) {
    // The callback address comes from the configuration at the time of the call and travels with
    // the provider name.
    Json body{{"provider", text(provider)},
              {"callbackUrl", text(AppConfig::getConfig()->callbackUrl())}};
    return cloud_reply::read<Result<SsoInitResponse>>(
        m_client, m_client.post(ApiConstants::ssoInit(), std::move(body)),
        [](const Json &reply_body) -> Result<SsoInitResponse> {
            const ZelvorResponse reply = ZelvorResponse::fromJson(reply_body);
            if (reply.succeeded.value_or(false))
                return SsoInitResponse::fromJson(dataObject(reply.data, DataRule::objectOrEmpty));
            // Differs from cloud_reply::message, which leaves the text empty when the reply has
            // none; here the user gets a fixed text instead.
            return Failure::errorMessage(
                QString::fromStdString(reply.message.value_or("SSO init failed")));
        });
}

QFuture<SignInResult> AuthFacadeImpl::ssoLogin(const QString &code, const QString &state) {
    const SsoLoginRequest request{text(code), text(state)};
    return signIn(m_client, m_client.post(ApiConstants::ssoLogin(), request.toJson()),
                  DataRule::objectOrEmpty);
}

QFuture<SignInResult> AuthFacadeImpl::ssoRegister(const QString &code, const QString &state) {
    const SsoRegisterRequest request{text(code), text(state)};
    return signIn(m_client, m_client.post(ApiConstants::ssoRegister(), request.toJson()),
                  DataRule::objectOrEmpty);
}

QFuture<Result<User>> AuthFacadeImpl::registerWithEmailAndPassword(const EmailAddress &email,
                                                                   const Password &password,
                                                                   const QString &code) {
    const SignUpRequest request{text(email.getOrCrash()), text(password.getOrCrash()), text(code)};
    return cloud_reply::read<Result<User>>(
        m_client, m_client.post(ApiConstants::signUp(), request.toJson()),
        [](const Json &body) -> Result<User> {
            const ZelvorResponse reply = ZelvorResponse::fromJson(body);
            if (reply.succeeded.value_or(false))
                return User::fromJson(dataObject(reply.data, DataRule::objectOnly));
            return cloud_reply::message(reply.message);
        });
}

QFuture<Result<Unit>> AuthFacadeImpl::sendVerificationCode(const VerificationRequest &request) {
    return noValue(m_client, m_client.post(ApiConstants::sendVerification(), request.toJson()));
}

QFuture<Result<Unit>> AuthFacadeImpl::checkVerificationCode(
    const CheckVerificationCodeRequest &request) {
    return noValue(m_client, m_client.post(ApiConstants::checkVerification(), request.toJson()));
}

QFuture<Result<Unit>> AuthFacadeImpl::resetPassword(const QString &email, const Password &password,
                                                    const QString &code) {
    // Sends the same request type as registration; only the path tells the cloud that an existing
    // password is being replaced.
    const SignUpRequest request{text(email), text(password.getOrCrash()), text(code)};
    return noValue(m_client, m_client.post(ApiConstants::resetPassword(), request.toJson()));
}

QFuture<Result<User>> AuthFacadeImpl::switchAccount(const QString &accountId) {
    // The path names the account and user that are current now, in that order, and the body names
    // the account to change to. With account 7, user 42 and target 9, the path ends in
    // /v1/accounts/7/users/42/switch-account and the body is {"switchToAccountId":"9"}.
    const QString path =
        ApiConstants::withValues(ApiConstants::switchAccount(),
                                 {cloud_reply::pathValue(m_session, QStringLiteral("accountId")),
                                  cloud_reply::pathValue(m_session, QStringLiteral("userId"))});
    return cloud_reply::read<Result<User>>(
        m_client, m_client.post(path, Json{{"switchToAccountId", text(accountId)}}),
        [](const Json &body) -> Result<User> {
            const ZelvorResponse reply = ZelvorResponse::fromJson(body);
            if (reply.succeeded.value_or(false))
                return User::fromJson(dataObject(reply.data, DataRule::objectOnly));
            return cloud_reply::message(reply.message);
        });
}

QFuture<Result<ZelvorResponse>> AuthFacadeImpl::logoutWithEmailAndPassword() {
    const QString path =
        ApiConstants::logout(cloud_reply::pathValue(m_session, QStringLiteral("accountId")),
                             cloud_reply::pathValue(m_session, QStringLiteral("userId")));
    // The request carries no fields, but still sends an empty JSON object as its body. Success
    // answers the whole reply, not just its "data".
    return cloud_reply::read<Result<ZelvorResponse>>(
        m_client, m_client.post(path, Json::object()),
        [](const Json &body) -> Result<ZelvorResponse> {
            ZelvorResponse reply = ZelvorResponse::fromJson(body);
            if (reply.succeeded.value_or(false)) return reply;
            return cloud_reply::message(reply.message);
        });
}

QFuture<Result<SystemSetting>> AuthFacadeImpl::getSystemSetting() {
    const auto userId = m_session.value(QStringLiteral("userId"));
    // Without a signed-in user the screens still get usable settings, and no request is made.
    if (!userId) return readyFuture<Result<SystemSetting>>(SystemSetting::defaults());
    const QString path = ApiConstants::withValues(ApiConstants::systemSettings(), {*userId});
    // QPromise can only be moved, while the answer function is copied into callbacks, so the
    // copies share one promise. Each path below must call answer exactly once, because it also
    // finishes the future.
    auto promise = std::make_shared<QPromise<Result<SystemSetting>>>();
    promise->start();
    auto answer = [promise](Result<SystemSetting> result) {
        promise->addResult(std::move(result));
        promise->finish();
    };
    whenDone(m_client.get(path), this,
             [this, answer, userId, errorText = m_client.errorText()](HttpResult result) {
                 // Tells the code after readResult which case the reader met. The reference
                 // capture holds because readResult runs the reader before it returns. On an HTTP
                 // error the reader does not run, the flag stays false and the error is answered.
                 bool firstRead = false;
                 auto read = [&firstRead](const Json &body) -> Result<SystemSetting> {
                     const ZelvorResponse reply = ZelvorResponse::fromJson(body);
                     if (!reply.succeeded.value_or(false) && reply.code == kNoSystemSettingsYet) {
                         firstRead = true;
                         // This value only satisfies the return type; with firstRead set,
                         // read_result is dropped and the defaults are built again below.
                         return SystemSetting::defaults();
                     }
                     return readSetting(body);
                 };
                 Result<SystemSetting> read_result =
                     cloud_reply::readResult<Result<SystemSetting>>(errorText, result, read);
                 if (!firstRead) {
                     answer(std::move(read_result));
                     return;
                 }
                 // The cloud holds nothing for this user yet: save the defaults and use what it
                 // keeps.
                 SystemSetting defaults = SystemSetting::defaults();
                 // The id goes into the body as well as into the path, so it must be set before
                 // the setting is written as JSON.
                 defaults.userId = userId->toStdString();
                 // The result of the save becomes the result of the read, so a failed save is
                 // answered as a Failure and not as the defaults. The session is read again inside
                 // the call.
                 whenDone(updateSystemSetting(defaults), this, answer);
             });
    return promise->future();
}

QFuture<Result<SystemSetting>> AuthFacadeImpl::updateSystemSetting(const SystemSetting &setting) {
    const auto userId = m_session.value(QStringLiteral("userId"));
    // Unlike the read, a change has nothing to fall back on without a user, so it fails before any
    // request.
    if (!userId)
        return readyFuture<Result<SystemSetting>>(
            Failure::errorMessage(QStringLiteral("Sign in to change these settings")));
    const QString path = ApiConstants::withValues(ApiConstants::systemSettings(), {*userId});
    // The caller gets the setting from the cloud's reply, which may differ from the one it sent.
    return cloud_reply::read<Result<SystemSetting>>(m_client, m_client.post(path, setting.toJson()),
                                                    readSetting);
}
