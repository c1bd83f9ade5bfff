/*
 * Builds the password sign-in form and drives it through the signIn machine. Edits go out as
 * events, and onState() takes the checked values, the remember-me choice and the loading display
 * from the states that come back. The validators and signIn() therefore work on the values the
 * machine last reported, not on the text in the fields. An answer ends in an error bar, the
 * second-factor routing or the account picker; after a login SMS, onMfaState() goes on with the
 * challenge kept from that answer.
 */
#include "presentation/sign_in_screen/sign_in_form.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "application/auth/sign_in_bloc/sign_in_bloc.h"
#include "application/mfa/mfa_bloc.h"
#include "domain/config/settings.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/utils.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/progress_loader/base_mixin.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zc_button.h"
#include "presentation/core/zc_labeled_check_box.h"
#include "presentation/core/zc_text_input.h"
#include "presentation/core/zelvor_identity_provider_sign_in/zelvor_identity_provider_sign_in.h"
#include "presentation/sign_in_screen/sign_in_completion.h"

namespace {

// Called when the link is clicked, not when the form is built, so the setting is looked up at that
// moment.
QString productSite() {
    return AppSettings::text(QStringLiteral("web/productSite"),
                             QStringLiteral("https://www.zelvor.example"));
}

}  // namespace

// `page` must not be null and must outlive the form: onState() calls it without a check to show
// and hide the loading display.
SignInForm::SignInForm(AccountDeps deps, BasePage *page, QWidget *parent)
    : QWidget(parent), m_deps(deps), m_page(page), m_eye(new QToolButton) {
    setObjectName(QStringLiteral("signInForm"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(30, 20, 30, 24);
    column->setSpacing(12);
    column->addWidget(AccountUi::logo(72));
    column->addWidget(AccountUi::text(localizedText(QStringLiteral("app_name")), 20, 600, Qt::white,
                                      Qt::AlignHCenter));

    ZelvorTextInput::Options email;
    email.hint = localizedText(QStringLiteral("hint_email"));
    email.key = WidgetKeys::inputSignInEmail;
    email.prefixIcon = QStringLiteral(":/assets/img/email_icon.svg");
    email.onChanged = [this](const QString &text) { m_deps.signIn.add(EmailChanged{text}); };
    // The text passed in is ignored; the verdict comes from m_email, as set by the last
    // EmailChangedState. Before the first such state m_email is empty, so an untouched field
    // counts as invalid. The password validator works the same way.
    email.validator = [this](const QString &) -> std::optional<QString> {
        if (m_email && m_email->isValid()) return std::nullopt;
        return localizedText(QStringLiteral("error_msg_empty_email"));
    };
    m_emailInput = new ZelvorTextInput(email);
    column->addWidget(m_emailInput);

    m_eye->setObjectName(QStringLiteral("btnShowPassword"));
    m_eye->setAutoRaise(true);
    m_eye->setCursor(Qt::PointingHandCursor);
    m_eye->setIconSize(QSize(20, 20));
    m_eye->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    // Only the flag changes here; redrawPasswordHidden() derives both the echo mode and the icon
    // from it, so the two cannot disagree.
    connect(m_eye, &QToolButton::clicked, this, [this] {
        m_passwordHidden = !m_passwordHidden;
        redrawPasswordHidden();
    });
    ZelvorTextInput::Options password;
    password.hint = localizedText(QStringLiteral("hint_password"));
    password.key = WidgetKeys::inputSignInPassword;
    password.prefixIcon = QStringLiteral(":/assets/img/password_icon.svg");
    password.obscure = true;
    password.suffix = m_eye;
    password.onChanged = [this](const QString &text) { m_deps.signIn.add(PasswordChanged{text}); };
    password.onSubmitted = [this](const QString &) { signIn(); };
    password.validator = [this](const QString &) -> std::optional<QString> {
        if (m_password && m_password->isValid()) return std::nullopt;
        return localizedText(QStringLiteral("error_msg_password"));
    };
    m_passwordInput = new ZelvorTextInput(password);
    column->addWidget(m_passwordInput);
    // Return in the e-mail field moves on to the password and does not submit; submitting the
    // password field does, just like the button.
    connect(m_emailInput->field(), &QLineEdit::returnPressed, this, [this] {
        AppUtils::onFocusChange(this, m_emailInput->field(), m_passwordInput->field());
    });
    // Brings the echo mode and icon in line with the initial flag. It has to wait until here
    // because it dereferences m_passwordInput.
    redrawPasswordHidden();

    auto *row = new QHBoxLayout;
    // A click only sends RememberMe. m_rememberMe follows when the machine answers with
    // RememberMeState, which also sets the box.
    m_remember =
        new ZelvorLabeledCheckbox(localizedText(QStringLiteral("label_remember_me")), false,
                                  [this](bool value) { m_deps.signIn.add(RememberMe{value}); });
    m_remember->setObjectName(QStringLiteral("checkRememberMe"));
    row->addWidget(m_remember, 1);
    // make() can give null, in which case the click does nothing.
    row->addWidget(AccountUi::textButton(localizedText(QStringLiteral("btn_forgot_password")),
                                         QStringLiteral("btnForgotPassword"), [this] {
                                             if (QWidget *screen =
                                                     ScreenRoutes::make(Routes::changePassword))
                                                 NavigationHelper::push(this, screen);
                                         }));
    column->addLayout(row);

    auto *signInButton = new ZelvorButton(
        localizedText(QStringLiteral("btn_login")), [this] { signIn(); }, 315, 44);
    signInButton->setObjectName(WidgetKeys::btnSignIn);
    AccountUi::stylePrimary(signInButton);
    column->addWidget(signInButton, 0, Qt::AlignHCenter);

    column->addLayout(AccountUi::textWithLink(
        localizedText(QStringLiteral("label_no_account")),
        localizedText(QStringLiteral("label_sign_up")), QStringLiteral("btnSignUpLink"), [this] {
            // Signing up begins at the user agreement, not at the sign-up screen itself.
            if (QWidget *screen = ScreenRoutes::make(Routes::userAgreement))
                NavigationHelper::push(this, screen);
        }));
    column->addWidget(AccountUi::text(localizedText(QStringLiteral("label_continue_with")), 14, 400,
                                      QColor(0xB0, 0xB0, 0xB0), Qt::AlignHCenter));
    column->addWidget(AccountUi::textButton(localizedText(QStringLiteral("our_web_site")),
                                            QStringLiteral("btnOurWebSite"),
                                            [] { AppUtils::launchInWebViewOrVC(productSite()); }),
                      0, Qt::AlignHCenter);
    column->addWidget(new ZelvorIdentityProviderSignIn(deps, true));
    // Takes up the spare height, so the controls stay together at the top.
    column->addStretch(1);

    // Listening starts last, since onState() uses m_remember and both inputs; a state handled
    // earlier would meet pointers not yet set.
    m_deps.signIn.listen(this, [this](const SignInState &state) { onState(state); });
    m_deps.mfa.listen(this, [this](const MfaState &state) { onMfaState(state); });
}

// The icon shows what a click will do, not the present state: while the password is hidden, it is
// the "show" icon.
void SignInForm::redrawPasswordHidden() {
    m_passwordInput->field()->setEchoMode(m_passwordHidden ? QLineEdit::Password
                                                           : QLineEdit::Normal);
    m_eye->setIcon(QIcon(m_passwordHidden ? QStringLiteral(":/assets/img/show_password.svg")
                                          : QStringLiteral(":/assets/img/hide_password_icon.svg")));
}

void SignInForm::signIn() {
    // Nothing until both fields have been changed at least once.
    if (!m_email || !m_password) return;
    // Only the presence of the values is checked above, so invalid ones are sent as well.
    m_deps.signIn.add(SignInEmailAndPasswordPressed{*m_email, *m_password});
}

void SignInForm::revalidate() {
    // Keeps error messages away while the user fills in the form for the first time.
    if (!m_validate) return;
    m_emailInput->validate();
    m_passwordInput->validate();
}

void SignInForm::onState(const SignInState &state) {
    if (const auto *s = std::get_if<EmailChangedState>(&state)) {
        // Must be stored before revalidate(), whose validators read it. In the other order,
        // correcting a bad address would judge the previous value and leave the error standing.
        m_email = s->emailAddress;
        revalidate();
    } else if (const auto *s = std::get_if<PasswordChangedState>(&state)) {
        m_password = s->password;
        revalidate();
    } else if (const auto *s = std::get_if<RememberMeState>(&state)) {
        m_rememberMe = s->rememberMe;
        m_remember->setValue(m_rememberMe);
    } else if (std::holds_alternative<ShowErrorState>(state)) {
        // Nothing here clears this again, so after the first ShowErrorState each change of either
        // field rechecks both.
        m_validate = true;
        revalidate();
    } else if (std::holds_alternative<SignInShowLoadingState>(state)) {
        m_page->showLoading(nullptr);
    } else if (std::holds_alternative<SignInHideLoadingState>(state)) {
        m_page->hideLoading();
    } else if (const auto *s = std::get_if<UserSignInState>(&state)) {
        // Without an option there is no answer to act on yet.
        if (!s->option) return;
        if (const auto *f = std::get_if<Failure>(&*s->option)) {
            AppUtils::showFlushBar(this, AppUtils::failureText(*f));
        } else if (const auto *challenge = std::get_if<MFAResponse>(&*s->option)) {
            // Kept before routing for onMfaState(), which ignores an SMS result while no challenge
            // is held.
            m_challenge = *challenge;
            // With false the sign-in page stays beneath the second-factor screen, so the user can
            // come back to it; the single sign-on page gives up its place instead.
            SignInCompletion::routeMfa(this, *challenge, m_deps, false);
        } else {
            SignInCompletion::complete(this, std::get<User>(*s->option), m_deps.zelvord);
        }
    }
}

void SignInForm::onMfaState(const MfaState &state) {
    const auto *s = std::get_if<SendSMSCodeVerificationWhileLoginState>(&state);
    // The state must concern the login SMS, a challenge must have come to this form, and its page
    // must be on top. The check takes m_page because the form is only a part of that page.
    if (!s || !m_challenge || !AccountUi::onTop(m_page)) return;
    // The failure is ruled out first, because std::get<bool> throws when the option holds a
    // Failure. After that, true opens the code screen and false reports that the SMS was not sent.
    if (const Failure *f = failureOf(s->option))
        AppUtils::showFlushBar(this,
                               AccountUi::failureText(*f, QStringLiteral("Something went wrong")));
    else if (std::get<bool>(s->option))
        SignInCompletion::openPhoneNumberCode(this, *m_challenge, m_deps, false);
    else
        AppUtils::showFlushBar(this, QStringLiteral("Failed to send SMS code"));
}
