#include "presentation/about_us/about_us_form/about_us_form.h"

#include <QIcon>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "presentation/common/localization/translations.h"
#include "presentation/common/package_info.h"

const QString AboutUsForm::kDescription = QStringLiteral(
    "Zelvor Dodozeda joins your devices into private networks of your own, wherever they are. "
    "Every device gets an address in the network and reaches the others directly, without "
    "opening ports or running a server of your own.\n\n"
    "Networks are managed in the web dashboard of your account: create a network, invite "
    "members and decide what each device may reach. This program signs you in, lists the "
    "networks of your account and connects or disconnects this device with one press.\n\n"
    "Access follows the zero-trust rule: a device is trusted for what its account was granted "
    "and nothing more, and every connection is checked against the network's own rules.");

AboutUsForm::AboutUsForm(QWidget *parent) : QWidget(parent) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *view = new QWidget(scroll);
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(30, 30, 30, 30);
    column->setSpacing(0);

    auto *logo = new QLabel(view);
    logo->setPixmap(QIcon(QStringLiteral(":/assets/img/app_logo.svg")).pixmap(36, 39));
    column->addWidget(logo, 0, Qt::AlignHCenter);
    auto *name = new QLabel(localizedText(QStringLiteral("app_name")), view);
    name->setStyleSheet(QStringLiteral("font-size: 20px;"));
    column->addWidget(name, 0, Qt::AlignHCenter);
    column->addSpacing(5);
    // The package version is "version+build"; shown as "Version " version "-" build, and
    // left empty while the program has none.
    auto *version = new QLabel(view);
    version->setObjectName(QStringLiteral("aboutVersion"));
    const PackageInfo package = PackageInfo::fromPlatform();
    if (!package.version.isEmpty())
        version->setText(QStringLiteral("Version %1-%2").arg(package.version, package.buildNumber));
    version->setStyleSheet(QStringLiteral("color: #828282; font-size: 14px;"));
    column->addWidget(version, 0, Qt::AlignHCenter);
    column->addSpacing(30);
    auto *description = new QLabel(kDescription, view);
    description->setObjectName(QStringLiteral("aboutDescription"));
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignJustify);
    QFont font = description->font();
    font.setPixelSize(15);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.7);
    description->setFont(font);
    column->addWidget(description);
    column->addStretch();
    scroll->setWidget(view);
    outer->addWidget(scroll);
}
