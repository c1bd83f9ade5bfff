#pragma once
#include "application/app_bloc/app_event.h"
#include "application/app_bloc/app_state.h"
#include "application/core/bloc.h"
#include "domain/service/preferences.h"

// The shell's theme and language, read from the preference store ("appliedTheme",
// "languageCode"), whose defaults it writes when they are absent. Its first state always goes
// out, even when it equals the initial one, so that the shell applies it.
class AppBloc final : public Bloc<AppEvent, AppState> {
  public:
    explicit AppBloc(Preferences &preferences, QObject *parent = nullptr)
        : Bloc(InitialAppState{}, parent), m_preferences(preferences) {
        publishFirstStateAlways();
    }

  protected:
    void onEvent(const AppEvent &event) override;

  private:
    Preferences &m_preferences;
};
