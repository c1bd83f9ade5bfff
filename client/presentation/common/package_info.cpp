/*
 * Splits the application version at '+': "1.2.3+45" gives version "1.2.3" and build number "45",
 * so setFromBuild() has to run before fromPlatform().
 */
#include "presentation/common/package_info.h"

#include <QCoreApplication>

#ifndef ZELVOR_APP_VERSION
#error "the build defines ZELVOR_APP_VERSION (\"<version>+<build number>\")"
#endif

PackageInfo PackageInfo::fromPlatform() {
    const QStringList parts = QCoreApplication::applicationVersion().split(QLatin1Char('+'));
    return {parts.front(), parts.size() > 1 ? parts.at(1) : QStringLiteral("0")};
}

void PackageInfo::setFromBuild() {
    QCoreApplication::setApplicationVersion(QStringLiteral(ZELVOR_APP_VERSION));
}
