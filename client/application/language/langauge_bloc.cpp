#include "application/language/langauge_bloc.h"

#include "presentation/common/localization/application.h"
#include "presentation/common/storage_manager.h"

void LanguageBloc::publishWithChoice(const QString &code) {
    auto &languages = Application::supportedLanguages();
    for (LanguageModel &language : languages) language.selected = language.code == code;
    emitState(LanguageState{languages});
}

void LanguageBloc::onEvent(const LanguageEvent &event) {
    if (const auto *change = std::get_if<ChangeLanguageClick>(&event)) {
        StorageManager::saveData(QStringLiteral("languageCode"), change->languageCode);
        publishWithChoice(change->languageCode);
        return;
    }
    publishWithChoice(StorageManager::sessionValues()
                          .value(QStringLiteral("languageCode"))
                          .value_or(QStringLiteral("en")));
}
