/*
 * Builds a page from an app bar without a back arrow and a centred logo, and fills the bar's title
 * from the translations. The title is set once at construction and again at each show, when the
 * page also starts following the shell's language changes.
 */
#include "presentation/core/home_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "presentation/common/localization/translations.h"
#include "presentation/core/app_widget.h"
#include "presentation/core/zc_app_bar.h"

HomePage::HomePage(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("homePage"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_bar =
        new ZelvorAppBar(QString(), ZelvorAppBar::Options{20, false, nullptr, nullptr, {}}, this);
    column->addWidget(m_bar);
    auto *logo = new QLabel(this);
    logo->setPixmap(QIcon(QStringLiteral(":/assets/img/app_logo.svg")).pixmap(96, 96));
    logo->setAlignment(Qt::AlignCenter);
    column->addWidget(logo, 1);
    retranslate();
}

void HomePage::showEvent(QShowEvent *) {
    // The unique connection keeps repeated shows from adding the same slot again, which would
    // retranslate several times per change.
    if (AppWidget *shell = AppWidget::of(this))
        connect(shell, &AppWidget::languageChanged, this, &HomePage::retranslate,
                Qt::UniqueConnection);
    retranslate();
}

void HomePage::retranslate() {
    m_bar->title()->setText(localizedText(QStringLiteral("app_name")));
}
