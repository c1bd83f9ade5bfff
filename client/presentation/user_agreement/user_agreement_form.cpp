/*
 * Builds the consent page and lets the user on to sign-up once both boxes are ticked. Each box's
 * callback stores the new value in a flag and sets the box to match; agree() reads the flags, not
 * the boxes. The labels' page callbacks hand the privacy or terms address to the opener chosen at
 * construction.
 */
#include "presentation/user_agreement/user_agreement_form.h"

#include <QLabel>
#include <QVBoxLayout>

#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/utils.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zc_button.h"
#include "presentation/core/zc_labeled_check_box.h"
#include "presentation/privacy_terms/privacy_terms_form/privacy_terms_form.h"

namespace {

// Returned without a parent; the layout it is added to takes it over. A widget has one place in a
// layout, so each line needs a call of its own.
QWidget *divider() {
    auto *line = new QWidget;
    line->setFixedHeight(1);
    // Alpha 102 of 255 is 40 percent white.
    line->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 102);"));
    return line;
}

}  // namespace

UserAgreementForm::UserAgreementForm(std::function<void(const QString &)> open, QWidget *parent)
    : QWidget(parent) {
    // Must come before the lambdas below copy `open`: calling an empty std::function throws.
    if (!open) open = [](const QString &url) { AppUtils::launchInWebViewOrVC(url); };
    setObjectName(QStringLiteral("userAgreementForm"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(30, 24, 30, 24);
    column->setSpacing(0);
    column->addWidget(AccountUi::logo(80));
    column->addWidget(AccountUi::text(localizedText(QStringLiteral("app_name")), 18, 600, Qt::white,
                                      Qt::AlignHCenter));
    column->addSpacing(20);
    column->addWidget(
        AccountUi::text(QStringLiteral("Check the required boxes to agree and continue."), 16, 400,
                        Qt::white, Qt::AlignHCenter));
    column->addSpacing(18);
    column->addWidget(divider());
    column->addSpacing(18);
    // Captured by copy, because the parameter is gone by the time a label is clicked.
    const auto privacyPage = [open] {
        open(PrivacyTermsForm::pageAddress(QStringLiteral("/privacy/")));
    };
    const auto termsPage = [open] {
        open(PrivacyTermsForm::pageAddress(QStringLiteral("/terms-of-service/")));
    };
    // The callback reaches the box through the member, so it must not run until this assignment is
    // done.
    m_privacyBox = new ZelvorLabeledCheckbox(
        localizedText(QStringLiteral("label_privacy_policy")), false,
        [this](bool value) {
            m_privacy = value;
            m_privacyBox->setValue(value);
        },
        privacyPage, true);
    m_privacyBox->setObjectName(QStringLiteral("checkPrivacyPolicy"));
    column->addWidget(m_privacyBox);
    column->addSpacing(18);
    column->addWidget(divider());
    column->addSpacing(18);
    m_termsBox = new ZelvorLabeledCheckbox(
        localizedText(QStringLiteral("label_terms_services")), false,
        [this](bool value) {
            m_terms = value;
            m_termsBox->setValue(value);
        },
        termsPage, true);
    m_termsBox->setObjectName(QStringLiteral("checkTermsServices"));
    column->addWidget(m_termsBox);
    column->addSpacing(18);
    column->addWidget(divider());
    column->addSpacing(20);
    // The local `agree` hides the method of that name, hence `this->agree()` in the callback.
    auto *agree = new ZelvorButton(
        QStringLiteral("Agree & Continue"), [this] { this->agree(); }, 160);
    agree->setObjectName(QStringLiteral("btnVerifyCode"));
    AccountUi::stylePrimary(agree);
    column->addWidget(agree, 0, Qt::AlignHCenter);
    column->addStretch(1);
}

void UserAgreementForm::agree() {
    // One missing tick is enough to stop: with privacy true and terms false the bar is shown and
    // the page stays.
    if (!m_privacy || !m_terms) {
        AppUtils::showFlushBar(this, QStringLiteral("Please select privacy and terms!"));
        return;
    }
    // With no screen made for the route the pointer is null and the user stays here.
    if (QWidget *screen = ScreenRoutes::make(Routes::signUp))
        NavigationHelper::navigate(this, screen);
}
