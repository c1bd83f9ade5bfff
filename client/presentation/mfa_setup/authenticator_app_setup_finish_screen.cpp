/*
 * Shows the backup codes and keeps Finish disabled until a box is ticked to say they are saved.
 * The codes and the facts gathered on the way here arrive in MfaFacts and are kept as long as the
 * page. Finish then takes one of two ways: with no access code it goes to the success page, and
 * with one it sends the collected codes to the bloc as a sign-in, whose result comes back through
 * onState.
 */
#include "presentation/mfa_setup/authenticator_app_setup_finish_screen.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "application/mfa/mfa_bloc.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/utils.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/zc_border_button.h"
#include "presentation/core/zc_button.h"
#include "presentation/core/zc_labeled_check_box.h"
#include "presentation/mfa_setup/success_mfa_screen.h"

AuthenticatorAppSetupFinishScreen::AuthenticatorAppSetupFinishScreen(AccountDeps deps,
                                                                     MfaFacts facts,
                                                                     QWidget *parent)
    : BasePage(parent, deps.clock), m_deps(deps), m_facts(std::move(facts)) {
    setObjectName(QStringLiteral("authenticatorAppSetupFinishScreen"));
    const QColor grey(0xB0, 0xB0, 0xB0);
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(24, 16, 24, 24);
    column->setSpacing(8);
    QLabel *face =
        AccountUi::picture(QStringLiteral(":/assets/img/emoji_happy.svg"), QSize(64, 64));
    column->addWidget(face, 0, Qt::AlignHCenter);
    column->addWidget(AccountUi::text(QStringLiteral("MFA successfuly activated"), 20, 600,
                                      Qt::white, Qt::AlignHCenter));
    column->addWidget(AccountUi::text(QStringLiteral("MFA successfuly activated"), 14, 400, grey,
                                      Qt::AlignHCenter));
    column->addWidget(AccountUi::text(
        QStringLiteral("If you can't receive the MFA codes by text or if your authenticator app "
                       "isn't working, use one of these backup codes to log in. Each backup code "
                       "can be used only once."),
        13, 400, QColor(0xD0, 0xD0, 0xD0)));
    auto *codesBox = new QWidget;
    codesBox->setObjectName(QStringLiteral("backupCodesBox"));
    // The id selector keeps the border and background to this box; a bare rule would also reach
    // the label and button inside it.
    codesBox->setStyleSheet(
        QStringLiteral("#backupCodesBox { background: #12392A; border: 1px solid #61E3A7; "
                       "border-radius: 10px; }"));
    auto *codesColumn = new QVBoxLayout(codesBox);
    QLabel *codes = AccountUi::text(m_facts.backupCodes, 14, 600, Qt::white, Qt::AlignHCenter);
    codes->setObjectName(QStringLiteral("backupCodes"));
    codes->setTextInteractionFlags(Qt::TextSelectableByMouse);
    codesColumn->addWidget(codes);
    auto *copy = new ZelvorBorderButton(
        QStringLiteral("Copy to clipboard"), Qt::white, Qt::transparent, QColor(0x8A, 0x8A, 0x8A),
        [this] {
            QGuiApplication::clipboard()->setText(m_facts.backupCodes);
            AppUtils::showSuccessFlushBar(this, QStringLiteral("Backup codes copied!"));
        },
        40);
    copy->setObjectName(QStringLiteral("btnCopyBackupCodes"));
    codesColumn->addWidget(copy);
    column->addWidget(codesBox);
    column->addWidget(AccountUi::text(
        QStringLiteral(
            "It's recommended that you write down these codes or take a screenshot of them."),
        13, 400, grey));
    m_finish = new ZelvorButton(
        QStringLiteral("Finish"), [this] { onFinishPressed(); }, 327, 44);
    m_finish->setObjectName(QStringLiteral("btnFinish"));
    AccountUi::stylePrimary(m_finish);
    // Matches the starting state of m_saved and of the unticked box below.
    m_finish->setEnabled(false);
    // The button is made before the box because the box's callback enables it. That callback also
    // uses m_savedBox, which is assigned only after the box is constructed, so the box must not
    // call back while it is being built. Box, m_saved and button change together, and unticking
    // disables Finish again.
    auto *saved = new ZelvorLabeledCheckbox(QStringLiteral("I have saved these backup codes"),
                                            false, [this](bool value) {
                                                m_saved = value;
                                                m_savedBox->setValue(value);
                                                m_finish->setEnabled(m_saved);
                                            });
    m_savedBox = saved;
    saved->setObjectName(QStringLiteral("checkSavedBackupCodes"));
    column->addWidget(saved);
    column->addWidget(m_finish, 0, Qt::AlignHCenter);
    column->addStretch(1);
    setContent(mfaPageContent(QStringLiteral("MFA Setup"), true, body));
    listenToMfa(this, m_deps.mfa, [this](const MfaState &state) { onState(state); });
}

// Tests m_saved itself, so the rule holds even if this is called other than through the enabled
// button. The access code tells the two flows apart: it is set when this page is part of a sign-in
// and unset when a factor is being set up from the settings page.
void AuthenticatorAppSetupFinishScreen::onFinishPressed() {
    if (!m_saved) return;
    if (!m_facts.accessCode) {
        NavigationHelper::pushAndRemoveUntil(this, new SuccessMFAScreen(m_deps));
        return;
    }
    // Passes on whichever codes have been collected; one that was not stays unset.
    m_deps.mfa.add(LoginByAccessCode{*m_facts.accessCode, m_facts.appVerificationCode,
                                     m_facts.smsVerificationCode, m_facts.emailAuthCode});
}

// Reacts to the sign-in answer alone. Success and failure are both left to completeMfaSignIn,
// which gets the whole result.
void AuthenticatorAppSetupFinishScreen::onState(const MfaState &state) {
    if (const auto *s = std::get_if<LoginAccessCodeState>(&state))
        completeMfaSignIn(this, s->option);
}
