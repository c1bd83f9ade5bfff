/*
 * Defines the language screen's two requests, each with a readable text form.
 */
#pragma once
#include <QString>
#include <variant>

struct GetLanguage {
    bool operator==(const GetLanguage &) const = default;
    QString toString() const { return QStringLiteral("LanguageEvent.getLanguage()"); }
};
struct ChangeLanguageClick {
    QString languageCode;
    bool operator==(const ChangeLanguageClick &) const = default;
    /* For the code "en" this gives "LanguageEvent.changeLanguageClick(languageCode: en)". */
    QString toString() const {
        return QStringLiteral("LanguageEvent.changeLanguageClick(languageCode: %1)")
            .arg(languageCode);
    }
};

using LanguageEvent = std::variant<GetLanguage, ChangeLanguageClick>;
