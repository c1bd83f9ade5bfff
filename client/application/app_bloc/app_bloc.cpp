/*
 * Turns the shell's events into states. GetConfig reads theme and language from the preference
 * store, writing a default for each absent one, while the other two events emit a state without
 * touching the store.
 */
#include "application/app_bloc/app_bloc.h"

void AppBloc::onEvent(const AppEvent &event) {
    if (std::holds_alternative<GetConfig>(event)) {
        auto theme = m_preferences.value(QStringLiteral("appliedTheme"));
        if (!theme) m_preferences.save(QStringLiteral("appliedTheme"), QStringLiteral("dark"));
        auto language = m_preferences.value(QStringLiteral("languageCode"));
        if (!language) m_preferences.save(QStringLiteral("languageCode"), QStringLiteral("en"));
        // Both optionals were read before the saves, so they are still empty on a first run and
        // the fallbacks repeat the saved defaults. A stored theme other than "light" gives dark.
        emitState(InitialAppState{language.value_or(QStringLiteral("en")),
                                  theme.value_or(QStringLiteral("dark")) == QStringLiteral("light")
                                      ? AppTheme::light
                                      : AppTheme::dark});
    } else if (const auto *change = std::get_if<ChangeLanguagePressed>(&event)) {
        // Choosing a language also returns to the program's own theme.
        emitState(InitialAppState{change->localeCode, AppTheme::dark});
    } else {
        emitState(ZelvordTimeOutState{});
    }
}
