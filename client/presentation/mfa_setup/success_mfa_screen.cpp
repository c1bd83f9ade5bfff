/*
 * Shows that the set-up succeeded and offers one way on. The constructor builds the body, frames
 * it with mfaPageContent and fits the result into its own layout; after that only the button acts.
 * The account deps are accepted but not read.
 */
#include "presentation/mfa_setup/success_mfa_screen.h"

#include <QLabel>
#include <QVBoxLayout>

#include "presentation/common/navigation_helper.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zc_border_button.h"
#include "presentation/mfa_setup/mfa_facts.h"

SuccessMFAScreen::SuccessMFAScreen(AccountDeps, QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("successMfaScreen"));
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(24, 40, 24, 24);
    column->setSpacing(12);
    QLabel *face =
        AccountUi::picture(QStringLiteral(":/assets/img/emoji_happy.svg"), QSize(64, 64));
    column->addWidget(face, 0, Qt::AlignHCenter);
    column->addWidget(AccountUi::text(QStringLiteral("You're good to go!"), 22, 600, Qt::white,
                                      Qt::AlignHCenter));
    column->addWidget(AccountUi::text(QStringLiteral("Your MFA has been successfully enabled"), 14,
                                      400, QColor(0xD0, 0xD0, 0xD0), Qt::AlignHCenter));
    column->addSpacing(16);
    auto *next = new ZelvorBorderButton(
        QStringLiteral("Continue"), Qt::white, Qt::transparent, QColor::fromRgba(0xFF61E3A7),
        [this] {
            // If no page can be made, the press does nothing and this screen stays. Otherwise the
            // network list becomes the only screen, so there is no way back into the set-up.
            if (QWidget *list = ScreenRoutes::make(Routes::network))
                NavigationHelper::pushAndRemoveUntil(this, list);
        },
        48);
    next->setObjectName(QStringLiteral("btnContinue"));
    column->addWidget(next);
    column->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The false leaves out the back button: the set-up behind this page is finished.
    layout->addWidget(mfaPageContent(QStringLiteral("MFA Setup Successful"), false, body));
}
