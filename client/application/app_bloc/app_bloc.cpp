#include "application/app_bloc/app_bloc.h"

#include "presentation/common/storage_manager.h"

void AppBloc::onEvent(const AppEvent &event) {
    if (std::holds_alternative<GetConfig>(event)) {
        const auto &store = StorageManager::sessionValues();
        auto theme = store.value(QStringLiteral("appliedTheme"));
        if (!theme)
            StorageManager::saveData(QStringLiteral("appliedTheme"), QStringLiteral("dark"));
        auto language = store.value(QStringLiteral("languageCode"));
        if (!language)
            StorageManager::saveData(QStringLiteral("languageCode"), QStringLiteral("en"));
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
