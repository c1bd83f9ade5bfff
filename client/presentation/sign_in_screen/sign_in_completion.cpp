/*
 * Carries a sign-in from the cloud's answer to the next screen. complete() handles a finished
 * sign-in and ends at the account picker, while routeMfa() tests the challenge's flags in a fixed
 * order and acts on the first that is on. For a login SMS no screen opens at once: the caller
 * waits for the mfa machine to report the sending and then calls openPhoneNumberCode(). The
 * second-factor screens get the challenge as MfaFacts.
 */
#include "presentation/sign_in_screen/sign_in_completion.h"

#include "application/mfa/mfa_bloc.h"
#include "domain/service/zelvord.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/package_info.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/utils.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/screen_routes.h"
#include "presentation/mfa_setup/authentication_code_screen.h"
#include "presentation/mfa_setup/authenticator_app_setup_screen.h"
#include "presentation/mfa_setup/email_code_screen.h"
#include "presentation/mfa_setup/phone_number_code_screen.h"
#include "presentation/mfa_setup/phone_number_screen.h"

namespace SignInCompletion {

namespace {

// An absent text stays absent instead of turning into an empty string, which is what the checks in
// routeMfa() rely on. An empty string that was really sent passes them.
std::optional<QString> text(const JText &t) {
    return t ? std::optional(QString::fromStdString(*t)) : std::nullopt;
}

MfaFacts factsOf(const MFAResponse &c) {
    MfaFacts f;
    f.appAuthEnabled = c.appAuthEnabled;
    f.appAuthPending = c.appAuthPending;
    f.smsAuthEnabled = c.smsAuthEnabled;
    f.smsAuthPending = c.smsAuthPending;
    f.accessCode = text(c.accessCode);
    f.phoneNumber = text(c.smsPhoneNumber);
    f.email = text(c.email);
    return f;
}

void openAccountPicker(QWidget *context) {
    if (QWidget *picker = ScreenRoutes::make(Routes::switchAccount))
        NavigationHelper::pushAndRemoveUntil(context, picker);
}

void open(QWidget *context, QWidget *screen, bool replaceSelf) {
    if (replaceSelf)
        NavigationHelper::replace(context, screen);
    else
        NavigationHelper::push(context, screen);
}

}  // namespace

void complete(QWidget *context, const User &user, Zelvord &zelvord) {
    const auto userId = user.userId;
    const auto accountId = user.accountId;
    const auto token = user.accessToken();
    // The report dereferences all three, so one missing value skips it; the sign-in still
    // completes.
    if (userId && accountId && token) {
        const PackageInfo package = PackageInfo::fromPlatform();
        zelvord.doSaveDeviceZelvord("2", package.version.toStdString(),
                                    package.buildNumber.toStdString(), *userId, *accountId, *token);
    }
    // The session is stored and made current before the picker is made, so the picker does not
    // start from the previous user.
    StorageManager::saveUserSession(user);
    StorageManager::switchUser(userId ? QString::fromStdString(*userId) : QString());
    openAccountPicker(context);
}

bool routeMfa(QWidget *context, const MFAResponse &challenge, const AccountDeps &deps,
              bool replaceSelf) {
    const MfaFacts facts = factsOf(challenge);
    // The next screens address the user by e-mail or phone number; a challenge without them
    // cannot be answered.
    const auto incomplete = [context] {
        AppUtils::showFlushBar(context, QStringLiteral("Sign-in reply incomplete"));
        return false;
    };
    // The order decides when several flags are on. With smsAuthPending and smsAuthEnabled both on,
    // the pending branch wins: the phone number screen opens and no SMS is requested. E-mail comes
    // before all the others.
    if (isOn(challenge.emailAuthEnabled)) {
        if (!facts.email) return incomplete();
        NavigationHelper::push(context, new EmailCodeScreen(deps, facts));
    } else if (isOn(facts.smsAuthPending)) {
        if (!facts.email) return incomplete();
        MfaFacts f = facts;
        // The copy drops the challenge's number, so the phone number screen starts without one;
        // the other facts go along unchanged.
        f.phoneNumber.reset();
        open(context, new PhoneNumberScreen(deps, f), replaceSelf);
    } else if (isOn(facts.smsAuthEnabled)) {
        if (!facts.phoneNumber) return incomplete();
        // The result arrives later as SendSMSCodeVerificationWhileLoginState at the caller's mfa
        // listener. The true returned below means that the SMS was requested, not that it was
        // sent.
        deps.mfa.add(SendSMSVerificationFromLoginEvent{*facts.phoneNumber});
    } else if (isOn(facts.appAuthPending)) {
        if (!facts.email) return incomplete();
        open(context, new AuthenticatorAppSetupScreen(deps, facts), replaceSelf);
    } else if (isOn(facts.appAuthEnabled)) {
        open(context, new AuthenticationCodeScreen(deps, facts), replaceSelf);
    } else {
        return false;
    }
    return true;
}

void openPhoneNumberCode(QWidget *context, const MFAResponse &challenge, const AccountDeps &deps,
                         bool replaceSelf) {
    open(context, new PhoneNumberCodeScreen(deps, factsOf(challenge)), replaceSelf);
}

}  // namespace SignInCompletion
