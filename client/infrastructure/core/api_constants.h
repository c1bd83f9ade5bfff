#pragma once
#include <QString>
#include <QStringList>

// The cloud API's paths, from which the facades build their requests: each the configured base
// URL followed by the path. "%s" places are filled in order with withValues() before sending.
class ApiConstants {
  public:
    static QString apiBaseUrl();

    static QString ssoInit();
    static QString ssoLogin();
    static QString ssoRegister();
    static QString signIn();
    static QString signUp();
    static QString resetPassword();
    static QString sendVerification();
    static QString checkVerification();
    static QString systemSettings();   // user id
    static QString listAccount();      // user id
    static QString switchAccount();    // account id, user id
    static QString network();          // account id, user id
    static QString networkSettings();  // user id, network id
    static QString mfaSetting();       // user id
    static QString enableEmailMfa();   // user id
    static QString generateAuthenticator();
    static QString enableAuthenticator();
    static QString enableAuthenticatorByUserId();  // user id
    static QString disableMfa();                   // user id
    static QString sendSMSVerificationCode();
    static QString enableCheckSMSCode();
    static QString enableCheckSMSCodeByUserId();  // user id
    static QString checkSMSCode();
    static QString loginByAccessCode();
    // The sign-out path has no constant of its own in the table.
    static QString logout(const QString &accountId, const QString &userId);

    // Replaces the "%s" places of `path` in order.
    static QString withValues(QString path, const QStringList &values);
};
