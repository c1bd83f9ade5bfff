/*
 * Stacks an app bar titled with the drawer's privacy label over the privacy form, edge to edge in
 * one column.
 */
#include "presentation/privacy_terms/privacy_terms_screen.h"

#include <QVBoxLayout>

#include "presentation/common/localization/translations.h"
#include "presentation/core/zc_app_bar.h"
#include "presentation/privacy_terms/privacy_terms_form/privacy_terms_form.h"

PrivacyTermsScreen::PrivacyTermsScreen(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("privacyTermsScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new ZelvorAppBar(localizedText(QStringLiteral("drawer_privacy_tab")),
                                       ZelvorAppBar::Options{}, this));
    // The empty opener leaves page addresses to the system browser; stretch 1 gives the form the
    // height left over.
    column->addWidget(new PrivacyTermsForm({}, this), 1);
}
