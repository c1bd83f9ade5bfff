/*
 * Finishes a single sign-on behind a plain black page: it sends the code and state to the sso
 * machine and acts on the answer in onState(). A failure shows a dialog whose button leads to the
 * network list, a challenge goes to the second-factor routing, and a user is stored and taken to
 * the account picker. If the challenge calls for an SMS, onMfaState() continues once the sending
 * is reported.
 */
#include "presentation/sign_in_screen/callback_screen.h"

#include <QTimer>

#include "application/auth/sso_login/sso_login_bloc.h"
#include "application/mfa/mfa_bloc.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/utils.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/auth_dialog.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zelvor_dialog.h"
#include "presentation/sign_in_screen/sign_in_completion.h"

CallBackScreen::CallBackScreen(AccountDeps deps, QString code, QString state, bool isLogin,
                               QWidget *parent)
    : BasePage(parent, deps.clock), m_deps(deps) {
    setObjectName(QStringLiteral("callBackScreen"));
    auto *blank = new QWidget;
    // A plain child widget paints its palette's Window colour only with auto-fill on.
    blank->setAutoFillBackground(true);
    QPalette black = blank->palette();
    black.setColor(QPalette::Window, Qt::black);
    blank->setPalette(black);
    setContent(blank);
    // Both listeners are in place before the request goes out, so its answer cannot pass unheard.
    m_deps.sso.listen(this, [this](const SsoLoginState &s) { onState(s); });
    m_deps.mfa.listen(this, [this](const MfaState &s) { onMfaState(s); });
    // Sent once the page is in place, so that what the answer opens finds this page.
    QTimer::singleShot(0, this, [this, code = std::move(code), state = std::move(state), isLogin] {
        m_deps.sso.add(CallSsoApi{code, state, isLogin, std::nullopt, 1});
    });
}

void CallBackScreen::onState(const SsoLoginState &state) {
    if (state.isSubmitting)
        showLoading(nullptr);
    else
        hideLoading();
    // A state without userOption carries no answer: only the loading display follows it.
    if (!state.userOption) return;
    if (const auto *f = std::get_if<Failure>(&*state.userOption)) {
        // The dialog's button may be pressed after this page is gone; the QPointer is null by then
        // and the press does nothing.
        QPointer<CallBackScreen> self(this);
        ZelvorDialog::showSimpleDialog(
            this, QStringLiteral("Error"),
            new AuthDialog(AppUtils::failureText(*f),
                           [self] {
                               if (!self) return;
                               if (QWidget *list = ScreenRoutes::make(Routes::network))
                                   NavigationHelper::pushAndRemoveUntil(self, list);
                           }),
            260);
    } else if (const auto *challenge = std::get_if<MFAResponse>(&*state.userOption)) {
        // Stored before routing, because routeMfa() may request an SMS, and onMfaState() ignores
        // the result unless a challenge is held.
        m_challenge = *challenge;
        SignInCompletion::routeMfa(this, *challenge, m_deps, true);
    } else {
        const User &user = std::get<User>(*state.userOption);
        // The single sign-on gives no identity-provider sign-out values: an empty request.
        StorageManager::saveLogoutSession(LogoutRequest{});
        SignInCompletion::complete(this, user, m_deps.zelvord);
    }
}

void CallBackScreen::onMfaState(const MfaState &state) {
    const auto *s = std::get_if<SendSMSCodeVerificationWhileLoginState>(&state);
    // Other pages can listen to the same machine, so only the page on top that holds a challenge
    // reacts; otherwise the code screen could open twice.
    if (!s || !m_challenge || !AccountUi::onTop(this)) return;
    if (const Failure *f = failureOf(s->option))
        AppUtils::showFlushBar(this,
                               AccountUi::failureText(*f, QStringLiteral("Something went wrong")));
    else if (std::get<bool>(s->option))
        SignInCompletion::openPhoneNumberCode(this, *m_challenge, m_deps, true);
}
