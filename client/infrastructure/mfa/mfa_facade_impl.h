#pragma once
#include <QObject>

#include "domain/mfa/mfa_facade.h"

class CloudClient;
class SessionValues;

// The multi-factor operations over the program's one cloud client; it keeps no state.
class MFAFacadeImpl final : public QObject, public IMFAFacade {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MFAFacadeImpl)

  public:
    MFAFacadeImpl(CloudClient &client, const SessionValues &session, QObject *parent = nullptr);

    QFuture<Result<SettingData>> getMfaSetting() override;
    QFuture<Result<bool>> enableEmailMfa() override;
    QFuture<Result<Unit>> sendVerificationCode(const QString &email) override;
    QFuture<Result<Unit>> checkVerificationCode(const QString &email, const QString &code) override;
    QFuture<Result<QrCodeDetail>> generateAppQRCode(const QString &email) override;
    QFuture<Result<bool>> enableAuthenticatorApp(const QString &accessCode,
                                                 const QString &authenticatorId,
                                                 const QString &verificationCode) override;
    QFuture<Result<bool>> enableAuthenticatorAppByUserId(const QString &authenticatorId,
                                                         const QString &verificationCode) override;
    QFuture<Result<bool>> disableMfa(std::optional<bool> disableAppAuth,
                                     std::optional<bool> disableEmailAuth,
                                     std::optional<bool> disableSmsAuth) override;
    QFuture<Result<bool>> sendSMSVerificationCode(const QString &phoneNumber) override;
    QFuture<Result<bool>> enableSMSCodeMFAByUserId(const QString &phoneNumber,
                                                   const QString &verificationCode) override;
    QFuture<Result<bool>> enableSMSCodeMFAByAccessCode(const QString &accessCode,
                                                       const QString &phoneNumber,
                                                       const QString &verificationCode) override;
    QFuture<Result<bool>> checkSMSCodeMFA(const QString &phoneNumber,
                                          const QString &verificationCode) override;
    QFuture<Result<User>> loginByAccessCode(const QString &accessCode,
                                            const std::optional<QString> &appAuthCode,
                                            const std::optional<QString> &emailAuthCode,
                                            const std::optional<QString> &smsAuthCode) override;

  private:
    CloudClient &m_client;
    const SessionValues &m_session;
};
