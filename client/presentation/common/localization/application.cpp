/*
 * Keeps the one process-wide language list and derives the locales from it; callers get a
 * reference, so their changes show everywhere.
 */
#include "presentation/common/localization/application.h"

std::vector<LanguageModel> &Application::supportedLanguages() {
    static std::vector<LanguageModel> languages{
        {QStringLiteral("en"), QStringLiteral("English"), false}};
    return languages;
}

std::vector<QLocale> Application::supportedLocales() {
    std::vector<QLocale> locales;
    for (const LanguageModel &language : supportedLanguages()) locales.emplace_back(language.code);
    return locales;
}
