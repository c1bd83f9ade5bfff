/*
 * Looks both cloud addresses up in the settings on each call, so a value overridden at run time
 * shows in the next answer.
 */
#include "domain/config/config.h"

#include "domain/config/settings.h"

// The service's hosts are deployment settings; these defaults name no real host.
QString ConfigProduction::apiBaseUrl() const {
    // Strips every trailing slash, not just one: "host//" becomes "host", and a value without one
    // stays as it is.
    QString url = AppSettings::text(QStringLiteral("cloud/apiBaseUrl"),
                                    QStringLiteral("https://api.zelvor.example"));
    while (url.endsWith(u'/')) url.chop(1);
    return url;
}

QString ConfigProduction::callbackUrl() const {
    return AppSettings::text(QStringLiteral("cloud/callbackUrl"),
                             QStringLiteral("https://dashboard.zelvor.example/client-callback"));
}

std::unique_ptr<Config> AppConfig::getConfig() {
    return std::make_unique<ConfigProduction>();
}
