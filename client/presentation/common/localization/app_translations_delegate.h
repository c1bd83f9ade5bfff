#pragma once
#include <QLocale>

#include "presentation/common/localization/translations.h"

// The shell's first localisation source: the program's own text tables.
class AppTranslationsDelegate {
  public:
    // Whether the locale's language is one the program offers.
    static bool isSupported(const QLocale &locale);
    static Translations load(const QLocale &locale) { return Translations::load(locale); }
    static bool shouldReload() { return true; }
};
