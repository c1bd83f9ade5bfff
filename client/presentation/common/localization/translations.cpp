/*
 * Loads a language's JSON asset into one shared optional table and answers lookups from it.
 * Translations objects hold no data of their own, so loading another language changes what
 * existing objects return.
 */
#include "presentation/common/localization/translations.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <stdexcept>

namespace {
std::optional<QJsonObject> &table() {
    static std::optional<QJsonObject> t;
    return t;
}
}  // namespace

QString Translations::assetPath(const QString &languageCode) {
    return QStringLiteral(":/locale/i18n_%1.json").arg(languageCode);
}

Translations Translations::load(const QLocale &locale) {
    const QString code = QLocale::languageToCode(locale.language());
    QFile file(assetPath(code));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("no text table " + assetPath(code).toStdString());
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (!doc.isObject())
        throw std::runtime_error("text table " + assetPath(code).toStdString() +
                                 " is not a JSON object: " + error.errorString().toStdString());
    // Reached only after both checks, so a failed load leaves the previous table in place.
    table() = doc.object();
    return Translations();
}

std::optional<Translations> Translations::current() {
    if (!table()) return std::nullopt;
    return Translations();
}

QString Translations::text(const QString &key) const {
    // A missing key yields an undefined QJsonValue, which, like a number or an object, is not a
    // string and gets the "not found" text.
    const auto value = table() ? table()->value(key) : QJsonValue();
    if (value.isString()) return value.toString();
    return key + QStringLiteral(" not found");
}

QString localizedText(const QString &key) {
    const auto translations = Translations::current();
    return translations ? translations->text(key) : QString();
}
