/*
 * Asks for a verification code as soon as it is built, then passes typing and submits to its bloc
 * as events. Each state the bloc reports comes back through onState, which swaps the form for a
 * busy mark, shows errors, or leaves the page once the code is accepted. The screen name given at
 * construction decides both the type of code requested and where the user goes afterwards.
 */
#include "presentation/verification_code_screen/verification_code_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "application/auth/verification_bloc/verification_bloc.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/utils.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zc_app_bar.h"
#include "presentation/core/zc_button.h"
#include "presentation/core/zc_text_input.h"

VerificationCodeScreen::VerificationCodeScreen(IAuthFacade &auth, QString email, QString screenName,
                                               QWidget *parent)
    : BasePage(parent),
      m_bloc(std::make_unique<VerificationBloc>(auth)),
      m_form(new QWidget),
      m_busy(AccountUi::text(QStringLiteral("\u2026"), 28, 600, QColor::fromRgba(0xFF61E3A7),
                             Qt::AlignCenter)) {
    setObjectName(QStringLiteral("verificationCodeScreen"));
    auto *column = new QVBoxLayout(m_form);
    column->setContentsMargins(30, 24, 30, 24);
    column->setSpacing(14);
    column->addWidget(AccountUi::logo(72));
    column->addWidget(AccountUi::text(localizedText(QStringLiteral("app_name")), 20, 600, Qt::white,
                                      Qt::AlignHCenter));
    ZelvorTextInput::Options code;
    code.hint = localizedText(QStringLiteral("hint_verification_code"));
    code.key = WidgetKeys::inputCode;
    code.prefixIcon = QStringLiteral(":/assets/img/code_icon.svg");
    code.maxLength = 6;
    code.onChanged = [this](const QString &text) { m_bloc->add(CodeChanged{text}); };
    code.onSubmitted = [this](const QString &) { m_bloc->add(CheckVerificationCode{}); };
    // The verdict comes from the bloc's state, not from the text passed in, so the CodeChanged
    // event above has to reach the bloc before validation means anything.
    code.validator = [this](const QString &) -> std::optional<QString> {
        if (m_bloc->state().verificationCode.isValid()) return std::nullopt;
        return localizedText(QStringLiteral("error_msg_empty_code"));
    };
    m_code = new ZelvorTextInput(code);
    // Only a hint to input methods such as on-screen keyboards; it does not reject letters, so the
    // validator still matters.
    m_code->field()->setInputMethodHints(Qt::ImhDigitsOnly);
    column->addWidget(m_code);
    column->addWidget(
        AccountUi::text(QStringLiteral("Please check your email inbox and spam folder"), 14, 400,
                        QColor(0xD0, 0xD0, 0xD0), Qt::AlignHCenter));
    auto *verify = new ZelvorButton(
        localizedText(QStringLiteral("btn_verify")),
        [this] { m_bloc->add(CheckVerificationCode{}); }, 315, 44);
    verify->setObjectName(WidgetKeys::btnVerifyCode);
    AccountUi::stylePrimary(verify);
    column->addWidget(verify, 0, Qt::AlignHCenter);
    column->addStretch(1);

    auto *content = new QWidget;
    auto *page = new QVBoxLayout(content);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(
        new ZelvorAppBar(localizedText(QStringLiteral("title_verify_code")), {}, content));
    // The busy mark and the scroll page share the space under the bar with equal stretch; onState
    // shows one and hides the other.
    m_busy->setObjectName(QStringLiteral("verificationBusy"));
    m_busy->hide();
    page->addWidget(m_busy, 1);
    m_scroll = AccountUi::scrollPage(m_form);
    page->addWidget(m_scroll, 1);
    setContent(content);

    // Listen before adding the first event, or states raised by the send could be missed. It also
    // has to follow the creation of m_scroll and m_code, which onState uses without a null check.
    m_bloc->listen(this, [this](const VerificationState &state) { onState(state); });
    // Worked out before screenName is moved into the event below. "ChangePassword" gives 1002; any
    // other name, "SignUpScreen" included, gives 1001.
    const QString type = screenName == QStringLiteral("ChangePassword") ? QStringLiteral("1002")
                                                                        : QStringLiteral("1001");
    m_bloc->add(SendVerificationCode{std::move(email), std::move(screenName), type});
}

// Defined here because the header only forward-declares VerificationBloc, and unique_ptr needs the
// complete type to delete it.
VerificationCodeScreen::~VerificationCodeScreen() = default;

void VerificationCodeScreen::onState(const VerificationState &state) {
    // While a send or check runs no code can be typed.
    m_busy->setVisible(state.isSubmitting);
    m_scroll->setVisible(!state.isSubmitting);
    if (state.showErrorMessage) m_code->validate();
    // No outcome to act on yet, as opposed to an outcome that is a failure.
    if (!state.authOption) return;
    // After a failure the page stays open, so another code can be typed.
    if (const Failure *f = failureOf(*state.authOption)) {
        AppUtils::showFlushBar(this,
                               AccountUi::failureText(*f, QStringLiteral("Something went wrong")));
        return;
    }
    // An outcome without failure is not yet an accepted code; only isCodeVerified lets the user
    // leave.
    if (!state.isCodeVerified) return;
    // The code is accepted: the errors of the codes refused before it no longer hold.
    AppUtils::hideErrorFlushBars(this);
    const QString code = state.verificationCode.getOrCrash();
    // Sign-up gets the code back as the result of this page. Every other name leads to the
    // new-password screen, which needs the e-mail address and the code and takes this page's
    // place.
    if (state.screenName == QStringLiteral("SignUpScreen")) {
        Navigator::of(this)->pop(code);
    } else if (QWidget *next = ScreenRoutes::make(Routes::newPassword,
                                                  {{QStringLiteral("email"), state.emailAddress},
                                                   {QStringLiteral("code"), code}})) {
        NavigationHelper::replace(this, next);
    }
}
