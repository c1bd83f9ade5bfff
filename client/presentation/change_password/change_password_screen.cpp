/*
 * Collects the e-mail address for a password reset and hands it to the verification screen. Each
 * edit goes to the bloc, a submit by button or from the field goes through onSubmitPressed(), and
 * each state that the bloc reports makes the field validate again. The bloc alone decides whether
 * the address is valid and whether an error may show. The screen owns the bloc; the form only
 * holds a reference to it.
 */
#include "presentation/change_password/change_password_screen.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zc_button.h"
#include "presentation/core/zc_loader.h"
#include "presentation/core/zc_text_input.h"
#include "presentation/injection.h"

using namespace change_password;

ChangePasswordForm::ChangePasswordForm(ChangePasswordBloc &bloc, QWidget *parent)
    : QWidget(parent), m_bloc(bloc) {
    setObjectName(QStringLiteral("changePasswordForm"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);

    ZelvorTextInput::Options email;
    email.hint = localizedText(QStringLiteral("hint_email"));
    email.key = WidgetKeys::inputChangePasswordEmail;
    email.prefixIcon = QStringLiteral(":/assets/img/email_icon.svg");
    email.onChanged = [this](const QString &text) { m_bloc.add(EmailChanged{text}); };
    email.onSubmitted = [this](const QString &) { onSubmitPressed(); };
    // The text argument is ignored in favour of the bloc's state. Both conditions are needed:
    // while showErrorMessage is false, a half-typed address shows no error.
    email.validator = [this](const QString &) -> std::optional<QString> {
        const ChangePasswordState &s = m_bloc.state();
        if (s.showErrorMessage && !s.emailAddress.isValid())
            return localizedText(QStringLiteral("error_msg_empty_email"));
        return std::nullopt;
    };
    m_email = new ZelvorTextInput(email, this);
    m_email->field()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    column->addWidget(m_email);
    column->addSpacing(24);
    // The form's main button, drawn as the other account forms draw theirs.
    auto *button = new ZelvorButton(
        localizedText(QStringLiteral("btn_submit")), [this] { onSubmitPressed(); }, 315, 44);
    button->setObjectName(WidgetKeys::btnChangePassword);
    AccountUi::stylePrimary(button);
    column->addWidget(button, 0, Qt::AlignHCenter);
    m_bloc.listen(this, [this](const ChangePasswordState &state) { onState(state); });
}

void ChangePasswordForm::onSubmitPressed() {
    // Read before SubmitPressed is added, so the decision rests on the state left by the last
    // edit. The bloc hears of the submit even when the address is invalid and no screen opens.
    const bool valid = m_bloc.state().emailAddress.isValid();
    m_bloc.add(SubmitPressed{});
    if (!valid) return;
    // The verification screen gets the address as typed; it sends the reset code at once.
    const QVariantMap arguments{{QStringLiteral("email"), m_email->field()->text()},
                                {QStringLiteral("screenName"), QStringLiteral("ChangePassword")}};
    // A null result means that no screen was made, and the form then stays where it is.
    if (QWidget *verify = ScreenRoutes::make(Routes::verificationCode, arguments))
        NavigationHelper::push(this, verify);
}

// The state argument goes unused because the validator reads m_bloc.state(), which must therefore
// be up to date when listeners are called.
void ChangePasswordForm::onState(const ChangePasswordState &) {
    ZelvorLoader::hide();
    m_email->validate();
}

// A bloc passed in is taken over, and a null one is replaced by one from the container. The
// parameter is empty after the move, so the body must use m_bloc.
ChangePasswordScreen::ChangePasswordScreen(std::unique_ptr<ChangePasswordBloc> bloc,
                                           QWidget *parent)
    : QWidget(parent), m_bloc(bloc ? std::move(bloc) : getIt().create<ChangePasswordBloc>()) {
    setObjectName(QStringLiteral("changePasswordScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new PasswordPage(new ChangePasswordForm(*m_bloc), this));
}

ChangePasswordScreen::~ChangePasswordScreen() = default;
