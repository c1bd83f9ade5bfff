/*
 * Connects two password fields, a rules panel and a submit button to a bloc that holds the form's
 * state. Input travels one way, as events added to the bloc; everything shown comes back through
 * onState(), which sets echo modes, eye icons, error texts, the loader and the final navigation.
 * The screen owns the bloc and passes the form a reference to it. The address and code are kept
 * unchanged from construction until they are sent with the submit event.
 */
#include "presentation/new_password/new_password_screen.h"

#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/utils.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/zc_button.h"
#include "presentation/core/zc_loader.h"
#include "presentation/core/zc_scale.h"
#include "presentation/core/zc_text_input.h"
#include "presentation/injection.h"
#include "presentation/password_validator/zelvor_password_validator.h"

using namespace new_password;

namespace {

// The button is returned without an icon; showEye() supplies it when the first state is drawn.
QToolButton *eyeButton(const QString &name, QWidget *parent) {
    auto *eye = new QToolButton(parent);
    eye->setObjectName(name);
    eye->setAutoRaise(true);
    eye->setCursor(Qt::PointingHandCursor);
    eye->setIconSize(QSize(zcScaled(15), zcScaled(15)));
    return eye;
}

// The icon stands for what a click will do, not for the present state: a hidden password gets the
// "show" picture.
void showEye(QToolButton *eye, bool obscured) {
    eye->setIcon(QIcon(obscured ? QStringLiteral(":/assets/img/show_password.svg")
                                : QStringLiteral(":/assets/img/hide_password_icon.svg")));
}

}  // namespace

// The eye buttons are made in the initializer list because the input options below take them as
// suffixes. The two inputs are set in the body, so the callbacks that use them must not run before
// both exist.
NewPasswordForm::NewPasswordForm(NewPasswordBloc &bloc, QString emailAddress, QString code,
                                 QWidget *parent)
    : QWidget(parent),
      m_bloc(bloc),
      m_emailAddress(std::move(emailAddress)),
      m_code(std::move(code)),
      m_passwordEye(eyeButton(QStringLiteral("newPasswordEye"), this)),
      m_confirmEye(eyeButton(QStringLiteral("newConfirmPasswordEye"), this)) {
    setObjectName(QStringLiteral("newPasswordForm"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);

    ZelvorTextInput::Options password;
    password.hint = localizedText(QStringLiteral("hint_password"));
    password.key = WidgetKeys::inputNewPassword;
    password.prefixIcon = QStringLiteral(":/assets/img/password_icon.svg");
    password.obscure = true;
    password.suffix = m_passwordEye;
    password.onChanged = [this](const QString &text) { m_bloc.add(PasswordChanged{text}); };
    // Submitting this field passes both fields to the focus helper and sends nothing to the bloc.
    // The form is submitted from the second field or the button.
    password.onSubmitted = [this](const QString &) {
        AppUtils::onFocusChange(this, m_password->field(), m_confirm->field());
    };
    // Ignores the text it is given and judges the bloc's state instead, where no value means no
    // error. Nothing is reported until showErrorMessage is set. After that the password's own
    // validity is tested first, then the verdict of the rules panel, so one message shows at a
    // time.
    password.validator = [this](const QString &) -> std::optional<QString> {
        const NewPasswordState &s = m_bloc.state();
        if (!s.showErrorMessage) return std::nullopt;
        if (!s.password.isValid()) return localizedText(QStringLiteral("error_msg_password"));
        if (!s.isPasswordValid) return localizedText(QStringLiteral("error_invalid_password"));
        return std::nullopt;
    };
    m_password = new ZelvorTextInput(password, this);
    column->addWidget(m_password);
    column->addSpacing(8);
    // The panel watches the password field directly and reports its verdict as an event, which is
    // how isPasswordValid can reach the validator above.
    column->addWidget(new ZelvorPasswordValidator(
        m_password->field(), [this](bool valid) { m_bloc.add(IsPasswordValidEvent{valid}); },
        zcScaled(300), this));
    column->addSpacing(8);

    ZelvorTextInput::Options confirm;
    confirm.hint = localizedText(QStringLiteral("hint_confirm_password"));
    confirm.key = WidgetKeys::inputNewConfirmPassword;
    confirm.prefixIcon = QStringLiteral(":/assets/img/password_icon.svg");
    confirm.obscure = true;
    confirm.suffix = m_confirmEye;
    // The event carries the current password along with the confirmation, so the two can be
    // compared. getOrCrash() is called only on a valid password; for an invalid one an empty
    // string goes in its place.
    confirm.onChanged = [this](const QString &text) {
        const Password &current = m_bloc.state().password;
        m_bloc.add(
            ConfirmPasswordChanged{current.isValid() ? current.getOrCrash() : QString(), text});
    };
    confirm.onSubmitted = [this](const QString &) { submit(); };
    confirm.validator = [this](const QString &) -> std::optional<QString> {
        const NewPasswordState &s = m_bloc.state();
        if (s.showErrorMessage && !s.confirmPassword.isValid())
            return localizedText(QStringLiteral("error_msg_confirm_password"));
        return std::nullopt;
    };
    m_confirm = new ZelvorTextInput(confirm, this);
    column->addWidget(m_confirm);
    column->addSpacing(24);

    // The form's main button, drawn as the other account forms draw theirs.
    auto *button = new ZelvorButton(
        localizedText(QStringLiteral("btn_submit")), [this] { submit(); }, 315, 44);
    button->setObjectName(WidgetKeys::btnNewPassword);
    AccountUi::stylePrimary(button);
    column->addWidget(button, 0, Qt::AlignHCenter);

    // A click only asks for the opposite flag. The icon and the echo mode change when the new
    // state arrives in onState(), so they cannot disagree with the bloc.
    connect(m_passwordEye, &QToolButton::clicked, this,
            [this] { m_bloc.add(ObscurePassword{!m_bloc.state().obscurePassword}); });
    connect(m_confirmEye, &QToolButton::clicked, this,
            [this] { m_bloc.add(ObscureConfirmPassword{!m_bloc.state().obscureConfirmPassword}); });
    m_bloc.listen(this, [this](const NewPasswordState &state) { onState(state); });
    // Draws the state the bloc already holds, which gives the eyes their first icons and the
    // fields their echo modes.
    onState(m_bloc.state());
}

// The passwords are not passed here: the change events have already given them to the bloc.
void NewPasswordForm::submit() {
    m_bloc.add(SubmitPressed{m_emailAddress, m_code});
}

// Applies a whole state, whichever part of it changed. With an outcome present, a failure shows a
// message and keeps the page; a success pops pages until one is left, so a depth of 3 means two
// pops.
void NewPasswordForm::onState(const NewPasswordState &state) {
    showEye(m_passwordEye, state.obscurePassword);
    showEye(m_confirmEye, state.obscureConfirmPassword);
    m_password->field()->setEchoMode(state.obscurePassword ? QLineEdit::Password
                                                           : QLineEdit::Normal);
    m_confirm->field()->setEchoMode(state.obscureConfirmPassword ? QLineEdit::Password
                                                                 : QLineEdit::Normal);
    // The validators depend on the state and not just on the text, so they are run again for each
    // state.
    m_password->validate();
    m_confirm->validate();

    if (state.isSubmitting) {
        ZelvorLoader::show(this);
    } else {
        ZelvorLoader::hide();
    }
    if (!state.authOption) return;
    // A null result means the outcome is not a failure, and control falls through to the
    // navigation.
    if (const Failure *failure = failureOf(*state.authOption)) {
        AppUtils::showFlushBar(
            this, failure->match(
                      [](const Failure::ServerError &) {
                          return localizedText(QStringLiteral("server_error_message"));
                      },
                      [](const Failure::ErrorMessage &m) {
                          // An error without text still needs something to show, hence the fixed
                          // sentence.
                          return m.errorMessage.isEmpty() ? QStringLiteral("Something went wrong")
                                                          : m.errorMessage;
                      }));
        return;
    }
    // Done: back to the program's first page, closing the reset road behind.
    if (Navigator *navigator = Navigator::of(this))
        while (navigator->depth() > 1) navigator->pop();
}

// A bloc that is passed in is taken over; otherwise the container creates one. It must be set
// before the body runs, because the form is given a reference to it. A missing argument becomes an
// empty string, since QStringList::value() does not fail on a bad index.
NewPasswordScreen::NewPasswordScreen(const QStringList &arguments,
                                     std::unique_ptr<NewPasswordBloc> bloc, QWidget *parent)
    : QWidget(parent), m_bloc(bloc ? std::move(bloc) : getIt().create<NewPasswordBloc>()) {
    setObjectName(QStringLiteral("newPasswordScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new PasswordPage(
        new NewPasswordForm(*m_bloc, arguments.value(0), arguments.value(1)), this));
}

NewPasswordScreen::~NewPasswordScreen() = default;
