/*
 * Builds the sign-in page as a title bar that stays in place above a scrolling form. The form is
 * made in the initialiser list and placed by the constructor body, which then hands the finished
 * content to BasePage.
 */
#include "presentation/sign_in_screen/sign_in_screen.h"

#include <QVBoxLayout>

#include "presentation/common/localization/translations.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/zc_app_bar.h"
#include "presentation/sign_in_screen/sign_in_form.h"

SignInScreen::SignInScreen(AccountDeps deps, QWidget *parent)
    : BasePage(parent, deps.clock), m_form(new SignInForm(deps, this)) {
    setObjectName(QStringLiteral("signInScreen"));
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(
        new ZelvorAppBar(localizedText(QStringLiteral("drawer_signin_tab")), {}, content));
    column->addWidget(AccountUi::scrollPage(m_form), 1);
    setContent(content);
}
