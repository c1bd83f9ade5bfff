/*
 * Builds the sign-up page and owns the bloc that its form works on. The bloc is made in the
 * initialiser list because the form, created in the body, takes a reference to it.
 */
#include "presentation/sign_up_screen/sign_up_screen.h"

#include <QVBoxLayout>

#include "application/auth/sign_up_bloc/sign_up_bloc.h"
#include "presentation/common/localization/translations.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/zc_app_bar.h"
#include "presentation/sign_up_screen/sign_up_form.h"

SignUpScreen::SignUpScreen(AccountDeps deps, QWidget *parent)
    : BasePage(parent, deps.clock), m_bloc(std::make_unique<SignUpBloc>(deps.auth)) {
    setObjectName(QStringLiteral("signUpScreen"));
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(
        new ZelvorAppBar(localizedText(QStringLiteral("drawer_signin_tab")), {}, content));
    column->addWidget(AccountUi::scrollPage(new SignUpForm(deps, *m_bloc, this)), 1);
    setContent(content);
}

// Defined here because the header only forward-declares SignUpBloc, and unique_ptr needs the
// complete type to delete it.
SignUpScreen::~SignUpScreen() = default;
