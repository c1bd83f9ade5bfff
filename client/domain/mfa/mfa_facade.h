#pragma once
#include <QFuture>
#include <QString>
#include <optional>

#include "domain/core/response_model/user.h"
#include "domain/core/result.h"
#include "domain/mfa/mfa_settings.h"
#include "domain/mfa/qr_code_response/qr_code_detail.h"

// The multi-factor operations of the cloud API. Every operation answers on the user-interface
// thread and never throws; a path with the user's id takes the stored one as the call starts.
class IMFAFacade {
  public:
    virtual ~IMFAFacade() = default;

    virtual QFuture<Result<SettingData>> getMfaSetting() = 0;
    virtual QFuture<Result<bool>> enableEmailMfa() = 0;
    virtual QFuture<Result<Unit>> sendVerificationCode(const QString &email) = 0;
    virtual QFuture<Result<Unit>> checkVerificationCode(const QString &email,
                                                        const QString &code) = 0;
    virtual QFuture<Result<QrCodeDetail>> generateAppQRCode(const QString &email) = 0;
    virtual QFuture<Result<bool>> enableAuthenticatorApp(const QString &accessCode,
                                                         const QString &authenticatorId,
                                                         const QString &verificationCode) = 0;
    virtual QFuture<Result<bool>> enableAuthenticatorAppByUserId(
        const QString &authenticatorId, const QString &verificationCode) = 0;
    // Each flag is sent as given, an absent one as null.
    virtual QFuture<Result<bool>> disableMfa(std::optional<bool> disableAppAuth,
                                             std::optional<bool> disableEmailAuth,
                                             std::optional<bool> disableSmsAuth) = 0;
    virtual QFuture<Result<bool>> sendSMSVerificationCode(const QString &phoneNumber) = 0;
    virtual QFuture<Result<bool>> enableSMSCodeMFAByUserId(const QString &phoneNumber,
                                                           const QString &verificationCode) = 0;
    virtual QFuture<Result<bool>> enableSMSCodeMFAByAccessCode(const QString &accessCode,
                                                               const QString &phoneNumber,
                                                               const QString &verificationCode) = 0;
    virtual QFuture<Result<bool>> checkSMSCodeMFA(const QString &phoneNumber,
                                                  const QString &verificationCode) = 0;
    // Codes the user was not asked for are sent as null. A reply user without user id,
    // account id or token is "Sign-in reply incomplete".
    virtual QFuture<Result<User>> loginByAccessCode(const QString &accessCode,
                                                    const std::optional<QString> &appAuthCode,
                                                    const std::optional<QString> &emailAuthCode,
                                                    const std::optional<QString> &smsAuthCode) = 0;
};
