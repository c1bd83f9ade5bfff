/*
 * Matches a locale to the offered languages by language code alone, so en_GB and en_US both count
 * as "en".
 */
#include "presentation/common/localization/app_translations_delegate.h"

#include "presentation/common/localization/application.h"

bool AppTranslationsDelegate::isSupported(const QLocale &locale) {
    const QString code = QLocale::languageToCode(locale.language());
    for (const LanguageModel &language : Application::supportedLanguages())
        if (language.code == code) return true;
    return false;
}
