/*
 * Turns what the user types and clicks into events for the sign-up bloc and redraws itself from
 * the states that come back. The fields keep no verdict of their own: their validators read the
 * bloc, and onState asks them to run again after each state. A valid form opens the verification
 * page, the code from that page goes back as SignUpCall, and the answer arrives in authOption as a
 * failure or a success. The bloc is held by reference and has to be alive whenever the form
 * handles input or a state.
 */
#include "presentation/sign_up_screen/sign_up_form.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

#include "application/auth/sign_up_bloc/sign_up_bloc.h"
#include "domain/core/async.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/utils.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/auth_dialog.h"
#include "presentation/core/progress_loader/base_mixin.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zc_button.h"
#include "presentation/core/zc_text_input.h"
#include "presentation/core/zelvor_dialog.h"
#include "presentation/core/zelvor_identity_provider_sign_in/zelvor_identity_provider_sign_in.h"
#include "presentation/password_validator/zelvor_password_validator.h"
#include "presentation/verification_code_screen/verification_code_screen.h"

using namespace sign_up;

namespace {

// The button is made without a parent, so the caller has to place it; here both become the suffix
// of a password field.
QToolButton *eyeButton(const QString &key) {
    auto *eye = new QToolButton;
    eye->setObjectName(key);
    eye->setAutoRaise(true);
    eye->setCursor(Qt::PointingHandCursor);
    eye->setIconSize(QSize(20, 20));
    eye->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    return eye;
}

// The picture stands for what a click will do, not for the present state: hidden text gets the
// show_password image.
QIcon eyeIcon(bool hidden) {
    return QIcon(hidden ? QStringLiteral(":/assets/img/show_password.svg")
                        : QStringLiteral(":/assets/img/hide_password_icon.svg"));
}

}  // namespace

SignUpForm::SignUpForm(AccountDeps deps, SignUpBloc &bloc, BasePage *page, QWidget *parent)
    : QWidget(parent),
      m_deps(deps),
      m_bloc(bloc),
      m_page(page),
      m_eye(eyeButton(QStringLiteral("btnShowPassword"))),
      m_confirmEye(eyeButton(QStringLiteral("btnShowConfirmPassword"))) {
    setObjectName(QStringLiteral("signUpForm"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(30, 20, 30, 24);
    column->setSpacing(12);
    column->addWidget(AccountUi::logo(72));
    column->addWidget(AccountUi::text(localizedText(QStringLiteral("app_name")), 20, 600, Qt::white,
                                      Qt::AlignHCenter));
    // Field errors read the machine's current state, and only while it asks for them.
    const auto error = [this](auto check) {
        // The text passed to the validator is ignored, so a field's onChanged event has to reach
        // the bloc before validate() can judge the new input. The check is captured by value
        // because the validator is used long after this constructor has returned. While
        // showErrorMessage is false even an invalid empty field reports nothing.
        return [this, check](const QString &) -> std::optional<QString> {
            if (!m_bloc.state().showErrorMessage) return std::nullopt;
            return check(m_bloc.state());
        };
    };
    ZelvorTextInput::Options email;
    email.hint = localizedText(QStringLiteral("hint_email"));
    email.key = WidgetKeys::inputSignUpEmail;
    email.prefixIcon = QStringLiteral(":/assets/img/email_icon.svg");
    email.onChanged = [this](const QString &t) { m_bloc.add(EmailChanged{t}); };
    email.validator = error([](const SignUpState &s) -> std::optional<QString> {
        if (s.emailAddress.isValid()) return std::nullopt;
        return localizedText(QStringLiteral("error_msg_empty_email"));
    });
    m_email = new ZelvorTextInput(email);
    column->addWidget(m_email);

    ZelvorTextInput::Options password;
    password.hint = localizedText(QStringLiteral("hint_password"));
    password.key = WidgetKeys::inputSignUpPassword;
    password.prefixIcon = QStringLiteral(":/assets/img/password_icon.svg");
    password.obscure = true;
    password.suffix = m_eye;
    password.onChanged = [this](const QString &t) { m_bloc.add(PasswordChanged{t}); };
    password.validator = error([](const SignUpState &s) -> std::optional<QString> {
        // The order decides the message: a value that is not valid in itself gets the first text,
        // and one that passes but is turned down by the rules panel gets the second.
        if (!s.password.isValid()) return localizedText(QStringLiteral("error_msg_password"));
        if (!s.isPasswordValid) return localizedText(QStringLiteral("error_invalid_password"));
        return std::nullopt;
    });
    m_password = new ZelvorTextInput(password);
    column->addWidget(m_password);
    // The panel watches the same line edit and reports its verdict as an event, which is how
    // isPasswordValid gets into the state that the validator above reads.
    column->addWidget(new ZelvorPasswordValidator(
        m_password->field(), [this](bool valid) { m_bloc.add(IsPasswordValidEvent{valid}); }, 315));

    ZelvorTextInput::Options confirm;
    confirm.hint = localizedText(QStringLiteral("hint_confirm_password"));
    confirm.key = WidgetKeys::inputSignUpConfirmPassword;
    confirm.prefixIcon = QStringLiteral(":/assets/img/password_icon.svg");
    confirm.obscure = true;
    confirm.suffix = m_confirmEye;
    confirm.onChanged = [this](const QString &t) {
        // The event carries both passwords so that they can be compared. getOrCrash is called only
        // behind isValid; with an invalid password and "abc" typed here, the event holds an empty
        // string and "abc".
        const Password &p = m_bloc.state().password;
        m_bloc.add(ConfirmPasswordChanged{p.isValid() ? p.getOrCrash() : QString(), t});
    };
    confirm.onSubmitted = [this](const QString &) { m_bloc.add(SignupPressed{}); };
    confirm.validator = error([](const SignUpState &s) -> std::optional<QString> {
        if (s.confirmPassword.isValid()) return std::nullopt;
        return localizedText(QStringLiteral("error_msg_confirm_password"));
    });
    m_confirm = new ZelvorTextInput(confirm);
    column->addWidget(m_confirm);
    // Return moves the focus from e-mail to password and from password to confirmation. In the
    // last field it submits instead, through onSubmitted above.
    connect(m_email->field(), &QLineEdit::returnPressed, this,
            [this] { AppUtils::onFocusChange(this, m_email->field(), m_password->field()); });
    connect(m_password->field(), &QLineEdit::returnPressed, this,
            [this] { AppUtils::onFocusChange(this, m_password->field(), m_confirm->field()); });
    // The eye keeps no state of its own. A click sends the opposite of the bloc's current flag,
    // and the echo mode and icon change when onState receives the result.
    connect(m_eye, &QToolButton::clicked, this,
            [this] { m_bloc.add(ObscurePassword{!m_bloc.state().obscurePassword}); });
    connect(m_confirmEye, &QToolButton::clicked, this,
            [this] { m_bloc.add(ObscureConfirmPassword{!m_bloc.state().obscureConfirmPassword}); });

    auto *signUp = new ZelvorButton(
        localizedText(QStringLiteral("btn_sign_up")), [this] { m_bloc.add(SignupPressed{}); }, 315,
        44);
    signUp->setObjectName(WidgetKeys::btnSignUp);
    AccountUi::stylePrimary(signUp);
    column->addWidget(signUp, 0, Qt::AlignHCenter);
    column->addLayout(AccountUi::textWithLink(localizedText(QStringLiteral("label_have_account")),
                                              localizedText(QStringLiteral("label_sign_in")),
                                              QStringLiteral("btnSignInLink"), [this] {
                                                  // Back past the user agreement to the sign-in
                                                  // screen.
                                                  Navigator *navigator = Navigator::of(this);
                                                  // The navigator is looked up once, before the first
                                                  // pop, because the lookup starts from this widget
                                                  // and the pop takes its page off the stack.
                                                  navigator->pop();
                                                  navigator->pop();
                                              }));
    column->addWidget(new ZelvorIdentityProviderSignIn(deps, false));
    column->addStretch(1);

    // This comes last because onState uses the three fields and both eyes. The direct call applies
    // the current state, so the form is drawn correctly before the bloc sends anything.
    m_bloc.listen(this, [this](const SignUpState &state) { onState(state); });
    onState(m_bloc.state());
}

// Shows the code page and sends the entered code to the bloc. States with isFormValid set can
// arrive again while that page is open, and m_verifying keeps each of them from pushing another
// one.
void SignUpForm::openVerification() {
    if (m_verifying) return;
    m_verifying = true;
    // The result arrives later, when the form may already be destroyed; the QPointer is then null
    // and the callback does nothing.
    QPointer<SignUpForm> self(this);
    auto *screen = new VerificationCodeScreen(m_deps.auth, m_email->field()->text(),
                                              QStringLiteral("SignUpScreen"));
    whenDone(NavigationHelper::push(this, screen), this, [self](QVariant code) {
        if (!self) return;
        // The flag is cleared whether or not a code came back, so a user who left the page without
        // one can submit again.
        self->m_verifying = false;
        // An invalid or empty result means that no code was given, and then no SignUpCall is sent.
        if (code.isValid() && !code.toString().isEmpty())
            self->m_bloc.add(SignUpCall{code.toString()});
    });
}

// Runs once from the constructor and then for each state of the bloc, so the steps up to the
// loader have to be repeatable without side effects that add up.
void SignUpForm::onState(const SignUpState &state) {
    m_password->field()->setEchoMode(state.obscurePassword ? QLineEdit::Password
                                                           : QLineEdit::Normal);
    m_eye->setIcon(eyeIcon(state.obscurePassword));
    m_confirm->field()->setEchoMode(state.obscureConfirmPassword ? QLineEdit::Password
                                                                 : QLineEdit::Normal);
    m_confirmEye->setIcon(eyeIcon(state.obscureConfirmPassword));
    // The validators read m_bloc.state() and not the argument, so this relies on the bloc having
    // stored the new state before it calls its listeners.
    m_email->validate();
    m_password->validate();
    m_confirm->validate();
    if (state.isFormValid) openVerification();
    if (state.isSubmitting)
        m_page->showLoading(nullptr);
    else
        m_page->hideLoading();
    // An empty authOption means that there is no answer to report. With one present, a failure
    // shows its text and ends here, and anything else is the success dialog below.
    if (!state.authOption) return;
    if (const Failure *f = failureOf(*state.authOption)) {
        AppUtils::showFlushBar(this,
                               AccountUi::failureText(*f, QStringLiteral("Something went wrong")));
        return;
    }
    QPointer<SignUpForm> self(this);
    ZelvorDialog::showSimpleDialog(
        this, QStringLiteral("Message"),
        new AuthDialog(QStringLiteral("Registration successfully completed, now please login to "
                                      "use your account."),
                       [self] {
                           // The dialog can outlast the form, and the route may yield no page; in
                           // both cases the button leaves the page stack as it is.
                           if (!self) return;
                           if (QWidget *list = ScreenRoutes::make(Routes::network))
                               NavigationHelper::pushAndRemoveUntil(self, list);
                       }),
        260);
}
