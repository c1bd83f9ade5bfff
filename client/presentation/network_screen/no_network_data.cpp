/*
 * Builds a centred column once, in the constructor: picture, thin rule, message and a link-like
 * button. The widget keeps no state and no pointers to its parts; they are its child widgets, so
 * Qt deletes them with it. The one thing that happens later is a click on the button, which opens
 * the product site.
 */
#include "presentation/network_screen/no_network_data.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "domain/config/settings.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/utils.h"
#include "presentation/common/widget_keys.h"

NoNetworkData::NoNetworkData(QWidget *parent) : QWidget(parent) {
    setObjectName(WidgetKeys::networkNoData);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 0, 24, 0);
    // This stretch and the one at the end share the spare height, which keeps the content
    // vertically centred.
    column->addStretch();
    auto *hub = new QLabel(this);
    hub->setPixmap(QIcon(QStringLiteral(":/assets/img/network_hub.svg")).pixmap(120, 120));
    hub->setFixedSize(120, 120);
    column->addWidget(hub, 0, Qt::AlignHCenter);
    column->addSpacing(40);
    auto *line = new QWidget(this);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 128);"));
    column->addWidget(line);
    column->addSpacing(40);
    auto *none = new QLabel(localizedText(QStringLiteral("dont_have_a_network")), this);
    none->setStyleSheet(QStringLiteral("font-size: 17px;"));
    none->setAlignment(Qt::AlignCenter);
    none->setWordWrap(true);
    column->addWidget(none);
    auto *site = new QPushButton(this);
    site->setObjectName(QStringLiteral("networkWebSite"));
    site->setFlat(true);
    site->setCursor(Qt::PointingHandCursor);
    // A push button draws its own text as plain text, so the two-coloured caption is a rich-text
    // label laid over it. Both translations are escaped because they are inserted into markup.
    auto *siteLabel = new QLabel(
        QStringLiteral("%1 <span style=\"color:#61E3A7\">%2</span>")
            .arg(localizedText(QStringLiteral("create_your_own_network")).toHtmlEscaped(),
                 localizedText(QStringLiteral("our_web_site")).toHtmlEscaped()),
        site);
    siteLabel->setStyleSheet(QStringLiteral("font-size: 16px; background: transparent;"));
    siteLabel->setAlignment(Qt::AlignCenter);
    siteLabel->setWordWrap(true);
    // Without this the label would take the clicks meant for the button beneath it.
    siteLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *siteLayout = new QVBoxLayout(site);
    siteLayout->setContentsMargins(0, 0, 0, 0);
    siteLayout->addWidget(siteLabel);
    // The button has no text of its own and its size hint ignores the label, so the height is
    // reserved here.
    site->setMinimumHeight(56);
    site->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    // The address is looked up at the click, not when the page is built.
    connect(site, &QPushButton::clicked, this, [] {
        AppUtils::launchInWebViewOrVC(AppSettings::text(
            QStringLiteral("web/productSite"), QStringLiteral("https://www.zelvor.example")));
    });
    column->addWidget(site);
    column->addStretch();
}
