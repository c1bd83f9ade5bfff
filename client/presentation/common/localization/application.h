#pragma once
#include <QLocale>
#include <QString>
#include <vector>

#include "domain/core/language_model.h"

// The languages the program offers: English only. The entries are shared: the language
// machine marks the chosen one in place.
class Application {
  public:
    static std::vector<LanguageModel> &supportedLanguages();
    // One locale per offered language (the language's code, no country).
    static std::vector<QLocale> supportedLocales();
};
