#pragma once
// The facts of a sign-in's second-factor challenge that each multi-factor screen hands on to
// the next one, and the codes accepted on the way. Flags absent count as not true.
#include <QString>
#include <functional>
#include <optional>

#include "application/mfa/mfa_state.h"
#include "domain/core/response_model/user.h"
#include "domain/core/result.h"

class BasePage;
class MfaBloc;
class QWidget;

struct MfaFacts {
    std::optional<bool> appAuthEnabled, appAuthPending, smsAuthEnabled, smsAuthPending;
    std::optional<QString> accessCode;
    std::optional<QString> phoneNumber;
    std::optional<QString> email;
    std::optional<QString> emailAuthCode;
    std::optional<QString> smsVerificationCode;
    // From the authenticator registration that precedes the code screen.
    QString backupCodes;
    std::optional<QString> authenticatorId;
    // The authenticator code with which the app was just enabled.
    std::optional<QString> appVerificationCode;
};

inline bool isOn(const std::optional<bool> &flag) {
    return flag.value_or(false);
}

// Shows `page`'s overlay from MFAShowLoading to MFAHideLoading, and hands every other state
// to `onState` while `page` is the shown page (see AccountUi::onTop).
void listenToMfa(BasePage *page, MfaBloc &bloc, std::function<void(const MfaState &)> onState);

// A multi-factor page's column: the title bar, then `body` on black, scrolling.
QWidget *mfaPageContent(const QString &title, bool showBack, QWidget *body);

// How a sign-in ends after its second factor (LoginAccessCodeState): a failure shows its text;
// a user is stored and the account picker becomes the only screen, without a device report.
void completeMfaSignIn(QWidget *context, const Result<User> &result);
