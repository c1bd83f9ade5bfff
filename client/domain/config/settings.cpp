/*
 * Answers a key from the in-memory overrides first, then from the INI file, then from the caller's
 * default. Overrides are shared by the whole process under one mutex and are not written to the
 * file.
 */
#include "domain/config/settings.h"

#include <QMap>
#include <QSettings>
#include <QStandardPaths>
#include <QtGlobal>
#include <mutex>

namespace {
std::mutex g_mutex;
QMap<QString, QVariant> g_overrides;
}  // namespace

QString AppSettings::filePath() {
    const QString fromEnv = qEnvironmentVariable("ZELVOR_DODOZEDA_SETTINGS");
    if (!fromEnv.isEmpty()) return fromEnv;
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
           QStringLiteral("/settings.ini");
}

QString AppSettings::text(const QString &key, const QString &fallback) {
    {
        // The lock ends with this block, before the file is opened, so disk reads do not hold up
        // other threads.
        std::lock_guard lock(g_mutex);
        auto it = g_overrides.constFind(key);
        if (it != g_overrides.constEnd()) return it->toString();
    }
    QSettings file(filePath(), QSettings::IniFormat);
    return file.value(key, fallback).toString();
}

void AppSettings::set(const QString &key, const QVariant &value) {
    std::lock_guard lock(g_mutex);
    g_overrides.insert(key, value);
}

void AppSettings::resetOverrides() {
    std::lock_guard lock(g_mutex);
    g_overrides.clear();
}
