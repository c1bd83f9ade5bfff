#pragma once
#include <QLocale>
#include <QString>
#include <optional>

// The text table of the current language: one process-wide map from key to text, replaced
// whenever a language is loaded. Screens look every text up by key; a key the table lacks shows
// as the key followed by " not found".
class Translations {
  public:
    // Reads "locale/i18n_" + the locale's language code + ".json" from the program's assets
    // and makes it the table. The asset is part of the program: a missing or malformed one
    // is a build fault, reported by the exception thrown here.
    static Translations load(const QLocale &locale);
    // The loaded table's object, or nothing before a load.
    static std::optional<Translations> current();

    QString text(const QString &key) const;

    // Where the table of a language code lies.
    static QString assetPath(const QString &languageCode);
};

// The text of `key` in the loaded table; "" before any table is loaded.
QString localizedText(const QString &key);
