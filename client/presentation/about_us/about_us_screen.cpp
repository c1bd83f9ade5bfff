/*
 * Puts the app bar above the about form in a column without margins or gaps. The form's stretch of
 * 1 gives it all the height that the bar leaves, and both are children of the screen.
 */
#include "presentation/about_us/about_us_screen.h"

#include <QVBoxLayout>

#include "presentation/about_us/about_us_form/about_us_form.h"
#include "presentation/common/localization/translations.h"
#include "presentation/core/zc_app_bar.h"

AboutUsScreen::AboutUsScreen(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("aboutUsScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new ZelvorAppBar(localizedText(QStringLiteral("drawer_about_tab")),
                                       ZelvorAppBar::Options{}, this));
    column->addWidget(new AboutUsForm(this), 1);
}
