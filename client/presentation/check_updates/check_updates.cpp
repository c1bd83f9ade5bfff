/*
 * Answers where the update feed is and whether to check for updates at start.
 */
#include "presentation/check_updates/check_updates.h"

#include "domain/config/settings.h"

QString CheckUpdates::feedUrl() {
    return AppSettings::text(QStringLiteral("updates/feedUrl"),
                             QStringLiteral("https://files.zelvor.example/apps/appcast.xml"));
}

bool CheckUpdates::shouldCheckAtStart(const std::optional<QString> &stored) {
#if defined(Q_OS_MACOS) || defined(Q_OS_WIN)
    // The comparison is exact: a stored "TRUE" or "1" counts as no.
    return !stored || *stored == QStringLiteral("true");
#else
    Q_UNUSED(stored);
    return false;
#endif
}
