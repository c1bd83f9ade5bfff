#pragma once
#include <QFuture>
#include <QString>
#include <variant>

#include "domain/auth/value_objects.h"
#include "domain/core/request_model/check_verification_code_request.h"
#include "domain/core/request_model/verification_request.h"
#include "domain/core/response_model/mfa_response.h"
#include "domain/core/response_model/sso_init_response.h"
#include "domain/core/response_model/system_setting_response.h"
#include "domain/core/response_model/user.h"
#include "domain/core/response_model/zelvor_response.h"
#include "domain/core/result.h"

// A sign-in ends in a failure, a second-factor challenge, or the signed-in user.
using SignInResult = std::variant<Failure, MFAResponse, User>;

// The account operations of the cloud API. Every operation answers on the user-interface
// thread and never throws; a sign-in reply without user id, account id or token is refused as
// "Sign-in reply incomplete", so that no half session is ever stored.
class IAuthFacade {
  public:
    virtual ~IAuthFacade() = default;

    virtual QFuture<SignInResult> signInWithEmailAndPassword(const EmailAddress &email,
                                                             const Password &password) = 0;
    virtual QFuture<Result<SsoInitResponse>> ssoInit(const QString &provider) = 0;
    virtual QFuture<SignInResult> ssoLogin(const QString &code, const QString &state) = 0;
    virtual QFuture<SignInResult> ssoRegister(const QString &code, const QString &state) = 0;
    virtual QFuture<Result<User>> registerWithEmailAndPassword(const EmailAddress &email,
                                                               const Password &password,
                                                               const QString &code) = 0;
    virtual QFuture<Result<Unit>> sendVerificationCode(const VerificationRequest &request) = 0;
    virtual QFuture<Result<Unit>> checkVerificationCode(
        const CheckVerificationCodeRequest &request) = 0;
    virtual QFuture<Result<Unit>> resetPassword(const QString &email, const Password &password,
                                                const QString &code) = 0;
    virtual QFuture<Result<User>> switchAccount(const QString &accountId) = 0;
    virtual QFuture<Result<ZelvorResponse>> logoutWithEmailAndPassword() = 0;

    // Without a stored user: the default record, and nothing is asked.
    virtual QFuture<Result<SystemSetting>> getSystemSetting() = 0;
    // Without a stored user: "Sign in to change these settings", and nothing is posted.
    virtual QFuture<Result<SystemSetting>> updateSystemSetting(const SystemSetting &setting) = 0;
};
