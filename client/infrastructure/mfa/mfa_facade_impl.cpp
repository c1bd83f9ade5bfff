#include "infrastructure/mfa/mfa_facade_impl.h"

#include "domain/mfa/qr_code_response/qr_code_response.h"
#include "infrastructure/core/api_constants.h"
#include "infrastructure/core/cloud_reply.h"

namespace {

std::string text(const QString &s) {
    return s.toStdString();
}

Json orNull(const std::optional<QString> &s) {
    return s ? Json(s->toStdString()) : Json();
}
Json orNull(std::optional<bool> b) {
    return b ? Json(*b) : Json();
}

QString withUserId(const SessionValues &session, const QString &path) {
    return ApiConstants::withValues(path,
                                    {cloud_reply::pathValue(session, QStringLiteral("userId"))});
}

// Replies read as the envelope whose success means true.
QFuture<Result<bool>> confirmed(const CloudClient &client, QFuture<HttpResult> request) {
    return cloud_reply::read<Result<bool>>(
        client, std::move(request), [](const Json &body) -> Result<bool> {
            const ZelvorResponse reply = ZelvorResponse::fromJson(body);
            if (reply.succeeded.value_or(false)) return true;
            return cloud_reply::message(reply.message);
        });
}

// The authenticator replies: the envelope with an optional QR record in "data".
QFuture<Result<bool>> authenticatorConfirmed(const CloudClient &client,
                                             QFuture<HttpResult> request) {
    return cloud_reply::read<Result<bool>>(
        client, std::move(request), [](const Json &body) -> Result<bool> {
            const QrCodeResponse reply = QrCodeResponse::fromJson(body);
            if (reply.succeeded.value_or(false)) return true;
            return cloud_reply::message(reply.message);
        });
}

// The e-mail code replies carry a text (or nothing) in "data".
QFuture<Result<Unit>> emailCodeReply(const CloudClient &client, QFuture<HttpResult> request) {
    return cloud_reply::read<Result<Unit>>(
        client, std::move(request), [](const Json &body) -> Result<Unit> {
            const ZelvorResponse reply = ZelvorResponse::fromJson(body);
            if (!reply.data.is_null() && !reply.data.is_string())
                throw JsonTypeError("\"data\" must be text");
            if (reply.succeeded.value_or(false)) return Unit{};
            return cloud_reply::message(reply.message);
        });
}

}  // namespace

MFAFacadeImpl::MFAFacadeImpl(CloudClient &client, const SessionValues &session, QObject *parent)
    : QObject(parent), m_client(client), m_session(session) {}

QFuture<Result<SettingData>> MFAFacadeImpl::getMfaSetting() {
    return cloud_reply::read<Result<SettingData>>(
        m_client, m_client.get(withUserId(m_session, ApiConstants::mfaSetting())),
        [](const Json &body) -> Result<SettingData> {
            const MFASettings reply = MFASettings::fromJson(body);
            if (!reply.succeeded.value_or(false))
                return Failure::errorMessage(QStringLiteral("Something went wrong"));
            if (!reply.data) throw JsonTypeError("the settings reply carries no \"data\"");
            return *reply.data;
        });
}

QFuture<Result<bool>> MFAFacadeImpl::enableEmailMfa() {
    return confirmed(m_client,
                     m_client.post(withUserId(m_session, ApiConstants::enableEmailMfa())));
}

QFuture<Result<Unit>> MFAFacadeImpl::sendVerificationCode(const QString &email) {
    return emailCodeReply(m_client, m_client.post(ApiConstants::sendVerification(),
                                                  Json{{"email", text(email)}, {"type", "1001"}}));
}

QFuture<Result<Unit>> MFAFacadeImpl::checkVerificationCode(const QString &email,
                                                           const QString &code) {
    return emailCodeReply(
        m_client, m_client.post(ApiConstants::checkVerification(),
                                Json{{"email", text(email)}, {"verificationCode", text(code)}}));
}

QFuture<Result<QrCodeDetail>> MFAFacadeImpl::generateAppQRCode(const QString &email) {
    Json body{{"email", text(email)}, {"qrcodeWidth", "158"}, {"qrcodeHeight", "158"}};
    return cloud_reply::read<Result<QrCodeDetail>>(
        m_client, m_client.post(ApiConstants::generateAuthenticator(), std::move(body)),
        [](const Json &reply_body) -> Result<QrCodeDetail> {
            const QrCodeResponse reply = QrCodeResponse::fromJson(reply_body);
            if (!reply.succeeded.value_or(false)) return cloud_reply::message(reply.message);
            if (!reply.data) throw JsonTypeError("the QR code reply carries no \"data\"");
            return *reply.data;
        });
}

QFuture<Result<bool>> MFAFacadeImpl::enableAuthenticatorApp(const QString &accessCode,
                                                            const QString &authenticatorId,
                                                            const QString &verificationCode) {
    Json body{{"authenticatorId", text(authenticatorId)},
              {"verificationCode", text(verificationCode)},
              {"accessCode", text(accessCode)}};
    return authenticatorConfirmed(
        m_client, m_client.post(ApiConstants::enableAuthenticator(), std::move(body)));
}

QFuture<Result<bool>> MFAFacadeImpl::enableAuthenticatorAppByUserId(
    const QString &authenticatorId, const QString &verificationCode) {
    Json body{{"authenticatorId", text(authenticatorId)},
              {"verificationCode", text(verificationCode)}};
    return authenticatorConfirmed(
        m_client, m_client.post(withUserId(m_session, ApiConstants::enableAuthenticatorByUserId()),
                                std::move(body)));
}

QFuture<Result<bool>> MFAFacadeImpl::disableMfa(std::optional<bool> disableAppAuth,
                                                std::optional<bool> disableEmailAuth,
                                                std::optional<bool> disableSmsAuth) {
    Json body = Json::object();
    body["disableAppAuth"] = orNull(disableAppAuth);
    body["disableSmsAuth"] = orNull(disableSmsAuth);
    body["disableEmailAuth"] = orNull(disableEmailAuth);
    return confirmed(m_client, m_client.post(withUserId(m_session, ApiConstants::disableMfa()),
                                             std::move(body)));
}

QFuture<Result<bool>> MFAFacadeImpl::sendSMSVerificationCode(const QString &phoneNumber) {
    // The SMS send takes its type as a number, unlike the e-mail send.
    return confirmed(m_client,
                     m_client.post(ApiConstants::sendSMSVerificationCode(),
                                   Json{{"phoneNumber", text(phoneNumber)}, {"type", 1001}}));
}

QFuture<Result<bool>> MFAFacadeImpl::enableSMSCodeMFAByUserId(const QString &phoneNumber,
                                                              const QString &verificationCode) {
    Json body{{"phoneNumber", text(phoneNumber)}, {"verificationCode", text(verificationCode)}};
    return confirmed(
        m_client, m_client.post(withUserId(m_session, ApiConstants::enableCheckSMSCodeByUserId()),
                                std::move(body)));
}

QFuture<Result<bool>> MFAFacadeImpl::enableSMSCodeMFAByAccessCode(const QString &accessCode,
                                                                  const QString &phoneNumber,
                                                                  const QString &verificationCode) {
    Json body{{"phoneNumber", text(phoneNumber)},
              {"verificationCode", text(verificationCode)},
              {"accessCode", text(accessCode)}};
    return confirmed(m_client, m_client.post(ApiConstants::enableCheckSMSCode(), std::move(body)));
}

QFuture<Result<bool>> MFAFacadeImpl::checkSMSCodeMFA(const QString &phoneNumber,
                                                     const QString &verificationCode) {
    Json body{{"phoneNumber", text(phoneNumber)}, {"verificationCode", text(verificationCode)}};
    return confirmed(m_client, m_client.post(ApiConstants::checkSMSCode(), std::move(body)));
}

QFuture<Result<User>> MFAFacadeImpl::loginByAccessCode(const QString &accessCode,
                                                       const std::optional<QString> &appAuthCode,
                                                       const std::optional<QString> &emailAuthCode,
                                                       const std::optional<QString> &smsAuthCode) {
    Json body = Json::object();
    body["accessCode"] = text(accessCode);
    body["appAuthCode"] = orNull(appAuthCode);
    body["smsAuthCode"] = orNull(smsAuthCode);
    body["emailAuthCode"] = orNull(emailAuthCode);
    return cloud_reply::read<Result<User>>(
        m_client, m_client.post(ApiConstants::loginByAccessCode(), std::move(body)),
        [](const Json &reply_body) -> Result<User> {
            const ZelvorResponse reply = ZelvorResponse::fromJson(reply_body);
            if (!reply.succeeded.value_or(false)) return cloud_reply::message(reply.message);
            if (!reply.data.is_object()) throw JsonTypeError("\"data\" must be an object");
            User user = User::fromJson(reply.data);
            if (!user.hasSession())
                return Failure::errorMessage(QStringLiteral("Sign-in reply incomplete"));
            return user;
        });
}
