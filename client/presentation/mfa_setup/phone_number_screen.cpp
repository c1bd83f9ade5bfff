/*
 * Asks for the number that receives SMS codes and opens the code page once a code is on its way.
 * The button sends the number to the bloc, and the page then waits for
 * SendSMSCodeVerificationState. Only a reply of true moves on; a failure or false shows an error
 * and the page stays open.
 */
#include "presentation/mfa_setup/phone_number_screen.h"

#include <QLabel>
#include <QVBoxLayout>

#include "application/mfa/mfa_bloc.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/utils.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/zc_border_button.h"
#include "presentation/mfa_setup/phone_number_code_screen.h"
#include "presentation/mfa_setup/phone_number_input.h"

PhoneNumberScreen::PhoneNumberScreen(AccountDeps deps, MfaFacts facts, QWidget *parent)
    : BasePage(parent, deps.clock),
      m_deps(deps),
      m_facts(std::move(facts)),
      m_input(new PhoneNumberInput) {
    setObjectName(QStringLiteral("phoneNumberScreen"));
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addWidget(AccountUi::logo(80));
    column->addWidget(AccountUi::text(localizedText(QStringLiteral("app_name")), 20, 600, Qt::white,
                                      Qt::AlignHCenter));
    column->addWidget(AccountUi::text(
        QStringLiteral("We send sms code on your phone number for verification purpose"), 14, 400,
        QColor(0xD0, 0xD0, 0xD0), Qt::AlignHCenter));
    column->addSpacing(8);
    // The input was made without a parent; joining the body's layout hands it over to the widget
    // tree.
    column->addWidget(m_input);
    column->addSpacing(16);
    auto *send = new ZelvorBorderButton(
        QStringLiteral("Send Code"), Qt::white, Qt::transparent, QColor::fromRgba(0xFF61E3A7),
        [this] { sendCode(); }, 48);
    send->setObjectName(QStringLiteral("btnSendCode"));
    column->addWidget(send);
    column->addStretch(1);
    setContent(mfaPageContent(QStringLiteral("MFA Setup"), true, body));
    listenToMfa(this, m_deps.mfa, [this](const MfaState &state) { onState(state); });
}

// While no digit is typed, number() is empty and a press sends nothing.
void PhoneNumberScreen::sendCode() {
    // The number goes as typed: the cloud judges it.
    if (const auto number = m_input->number()) m_deps.mfa.add(SendSMSVerificationEvent{*number});
}

void PhoneNumberScreen::onState(const MfaState &state) {
    const auto *s = std::get_if<SendSMSCodeVerificationState>(&state);
    // Resends from the code page ask for this same state; listenToMfa keeps it away while this
    // page is covered, or each resend would open another code page.
    if (!s) return;
    if (const Failure *f = failureOf(s->option)) {
        AppUtils::showFlushBar(this,
                               AccountUi::failureText(*f, QStringLiteral("Something went wrong")));
    } else if (!std::get<bool>(s->option)) {
        AppUtils::showFlushBar(this, QStringLiteral("Something went wrong!"));
    } else {
        MfaFacts next = m_facts;
        // The number comes from the reply, not from the field, which may have been edited since
        // the request.
        next.phoneNumber = s->phoneNumber;
        NavigationHelper::push(this, new PhoneNumberCodeScreen(m_deps, next));
    }
}
