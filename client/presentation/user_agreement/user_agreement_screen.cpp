/*
 * Puts the agreement form in a scroll page under an app bar; the form gets no opener, so it uses
 * its own default for the legal pages.
 */
#include "presentation/user_agreement/user_agreement_screen.h"

#include <QVBoxLayout>

#include "presentation/common/localization/translations.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/zc_app_bar.h"
#include "presentation/user_agreement/user_agreement_form.h"

UserAgreementScreen::UserAgreementScreen(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("userAgreementScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new ZelvorAppBar(localizedText(QStringLiteral("user_agreement")), {}, this));
    // Stretch 1 gives the form the height the bar leaves.
    column->addWidget(AccountUi::scrollPage(new UserAgreementForm), 1);
}
