/*
 * Holds its own copy of the languages, comparable by value.
 */
#pragma once
#include <vector>

#include "domain/core/language_model.h"

struct LanguageState {
    std::vector<LanguageModel> languageList;
    bool operator==(const LanguageState &) const = default;
};
