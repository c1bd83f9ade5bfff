#pragma once
#include "application/core/bloc.h"
#include "application/language/langauge_event.h"
#include "application/language/langauge_state.h"

// The change-language screen's machine: the offered languages with the stored choice marked.
class LanguageBloc final : public Bloc<LanguageEvent, LanguageState> {
  public:
    explicit LanguageBloc(QObject *parent = nullptr) : Bloc(LanguageState{}, parent) {}

  protected:
    void onEvent(const LanguageEvent &event) override;

  private:
    void publishWithChoice(const QString &code);
};
