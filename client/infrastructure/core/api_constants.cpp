/*
 * Builds the cloud request addresses by putting the configured base URL in front of fixed paths.
 * The macro table generates one method per path, and its "%s" places stay in the returned text
 * until withValues fills them. logout is the exception: it takes its ids directly and returns a
 * finished address.
 */
#include "infrastructure/core/api_constants.h"

#include "domain/config/config.h"

QString ApiConstants::apiBaseUrl() {
    return AppConfig::getConfig()->apiBaseUrl();
}

// Each use defines a static method that the class must also declare. The path has to be a string
// literal, as QStringLiteral requires.
#define ZELVOR_API_PATH(name, path)                 \
    QString ApiConstants::name() {                  \
        return apiBaseUrl() + QStringLiteral(path); \
    }

ZELVOR_API_PATH(ssoInit, "/v1/accounts/users/sso-init")
ZELVOR_API_PATH(ssoLogin, "/v1/accounts/users/sso-login")
ZELVOR_API_PATH(ssoRegister, "/v1/accounts/sso-register")
ZELVOR_API_PATH(signIn, "/v1/accounts/users/login")
ZELVOR_API_PATH(signUp, "/v1/accounts/register")
ZELVOR_API_PATH(resetPassword, "/v1/accounts/users/reset-password")
ZELVOR_API_PATH(sendVerification, "/v1/email-verification-codes/send")
ZELVOR_API_PATH(checkVerification, "/v1/email-verification-codes/check")
ZELVOR_API_PATH(systemSettings, "/v1/users/%s/settings")
ZELVOR_API_PATH(listAccount, "/v1/users/%s/accounts")
ZELVOR_API_PATH(switchAccount, "/v1/accounts/%s/users/%s/switch-account")
ZELVOR_API_PATH(network, "/v1/accounts/%s/users/%s/network-conf")
ZELVOR_API_PATH(networkSettings, "/v1/users/%s/networks/%s/settings")
ZELVOR_API_PATH(mfaSetting, "/v1/users/%s/mfa-settings")
ZELVOR_API_PATH(enableEmailMfa, "/v1/users/%s/email-verification-codes/enable")
ZELVOR_API_PATH(generateAuthenticator, "/v1/app-verification-codes/generate")
ZELVOR_API_PATH(enableAuthenticator, "/v1/app-verification-codes/enable")
ZELVOR_API_PATH(enableAuthenticatorByUserId, "/v1/users/%s/app-verification-codes/enable")
ZELVOR_API_PATH(disableMfa, "/v1/users/%s/disable-mfa")
ZELVOR_API_PATH(sendSMSVerificationCode, "/v1/sms-verification-codes/send")
ZELVOR_API_PATH(enableCheckSMSCode, "/v1/sms-verification-codes/enable")
ZELVOR_API_PATH(enableCheckSMSCodeByUserId, "/v1/users/%s/sms-verification-codes/enable")
ZELVOR_API_PATH(checkSMSCode, "/v1/sms-verification-codes/check")
ZELVOR_API_PATH(loginByAccessCode, "/v1/accounts/users/login-by-access-code")

#undef ZELVOR_API_PATH

QString ApiConstants::logout(const QString &accountId, const QString &userId) {
    return apiBaseUrl() + QStringLiteral("/v1/accounts/") + accountId + QStringLiteral("/users/") +
           userId + QStringLiteral("/logout");
}

QString ApiConstants::withValues(QString path, const QStringList &values) {
    // Searching resumes behind the inserted value, so a "%s" inside a value is not taken for a
    // place. With an empty base URL, "/v1/users/%s/networks/%s/settings" and the values "42" and
    // "7", the first place is at 10 and the search goes on from 12, finding the second at 22.
    qsizetype from = 0;
    for (const QString &value : values) {
        const qsizetype at = path.indexOf(QStringLiteral("%s"), from);
        // Surplus values are ignored; with too few, the remaining "%s" places stay in the path.
        if (at < 0) break;
        path.replace(at, 2, value);
        from = at + value.size();
    }
    return path;
}
