/*
 * Marks the chosen language in the shared list and publishes a copy of that list.
 */
#include "application/language/langauge_bloc.h"

void LanguageBloc::publishWithChoice(const QString &code) {
    // A code that matches no language leaves none selected.
    for (LanguageModel &language : m_languages) language.selected = language.code == code;
    emitState(LanguageState{m_languages});
}

void LanguageBloc::onEvent(const LanguageEvent &event) {
    if (const auto *change = std::get_if<ChangeLanguageClick>(&event)) {
        // Saved first, so the choice is stored before listeners run.
        m_preferences.save(QStringLiteral("languageCode"), change->languageCode);
        publishWithChoice(change->languageCode);
        return;
    }
    publishWithChoice(
        m_preferences.value(QStringLiteral("languageCode")).value_or(QStringLiteral("en")));
}
