#pragma once
#include "application/core/bloc.h"
#include "application/language/langauge_event.h"
#include "application/language/langauge_state.h"
#include "domain/service/preferences.h"

// The change-language screen's machine: the offered languages with the stored choice marked.
class LanguageBloc final : public Bloc<LanguageEvent, LanguageState> {
  public:
    // `languages` are the program's offered ones, shared: the choice is marked in place.
    LanguageBloc(std::vector<LanguageModel> &languages, Preferences &preferences,
                 QObject *parent = nullptr)
        : Bloc(LanguageState{}, parent), m_languages(languages), m_preferences(preferences) {}

  protected:
    void onEvent(const LanguageEvent &event) override;

  private:
    void publishWithChoice(const QString &code);

    std::vector<LanguageModel> &m_languages;
    Preferences &m_preferences;
};
