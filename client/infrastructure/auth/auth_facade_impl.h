#pragma once
#include <QObject>

#include "domain/auth/auth_facade.h"

class CloudClient;
class SessionValues;

// The account operations over the program's one cloud client. It keeps no state between calls:
// the ids a path needs are read from the stored session as the call starts.
class AuthFacadeImpl final : public QObject, public IAuthFacade {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AuthFacadeImpl)

  public:
    AuthFacadeImpl(CloudClient &client, const SessionValues &session, QObject *parent = nullptr);

    QFuture<SignInResult> signInWithEmailAndPassword(const EmailAddress &email,
                                                     const Password &password) override;
    QFuture<Result<SsoInitResponse>> ssoInit(const QString &provider) override;
    QFuture<SignInResult> ssoLogin(const QString &code, const QString &state) override;
    QFuture<SignInResult> ssoRegister(const QString &code, const QString &state) override;
    QFuture<Result<User>> registerWithEmailAndPassword(const EmailAddress &email,
                                                       const Password &password,
                                                       const QString &code) override;
    QFuture<Result<Unit>> sendVerificationCode(const VerificationRequest &request) override;
    QFuture<Result<Unit>> checkVerificationCode(
        const CheckVerificationCodeRequest &request) override;
    QFuture<Result<Unit>> resetPassword(const QString &email, const Password &password,
                                        const QString &code) override;
    QFuture<Result<User>> switchAccount(const QString &accountId) override;
    QFuture<Result<ZelvorResponse>> logoutWithEmailAndPassword() override;
    QFuture<Result<SystemSetting>> getSystemSetting() override;
    QFuture<Result<SystemSetting>> updateSystemSetting(const SystemSetting &setting) override;

  private:
    CloudClient &m_client;
    const SessionValues &m_session;
};

// The cloud code with which a settings read says that the user has none saved yet.
inline constexpr std::int64_t kNoSystemSettingsYet = 404100701;
