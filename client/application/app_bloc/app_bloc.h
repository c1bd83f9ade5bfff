#pragma once
#include "application/app_bloc/app_event.h"
#include "application/app_bloc/app_state.h"
#include "application/core/bloc.h"

// The shell's theme and language, read from the preference store ("appliedTheme",
// "languageCode"), whose defaults it writes when they are absent. Its first state always goes
// out, even when it equals the initial one, so that the shell applies it.
class AppBloc final : public Bloc<AppEvent, AppState> {
  public:
    explicit AppBloc(QObject *parent = nullptr) : Bloc(InitialAppState{}, parent) {
        publishFirstStateAlways();
    }

  protected:
    void onEvent(const AppEvent &event) override;
};
