#include "application/logout_bloc/logout_bloc.h"

void LogoutBloc::onEvent(const LogoutEvent &) {
    // The first state always differs from the last result, so every sign-out is seen again.
    LogoutState pending = state();
    pending.isSubmitting = false;
    pending.logoutOption.reset();
    emitState(std::move(pending));
    awaitThen(m_facade.logoutWithEmailAndPassword(),
              [](LogoutState current, Result<ZelvorResponse> answer) {
                  current.isSubmitting = true;
                  current.logoutOption = std::move(answer);
                  return current;
              });
}
