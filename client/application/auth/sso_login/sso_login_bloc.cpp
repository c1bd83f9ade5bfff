/*
 * Checks that a single sign-on callback is complete, publishes the submitting state and then makes
 * the login or register call.
 */
#include "application/auth/sso_login/sso_login_bloc.h"

void SsoLoginBloc::onEvent(const SsoLoginEvent &event) {
    const auto &e = std::get<CallSsoApi>(event);
    SsoLoginFormState next = state();
    // One empty part is enough to end here with an error and no cloud call.
    if (e.code.isEmpty() || e.state.isEmpty()) {
        next.showErrorMessage = true;
        next.userOption.reset();
        emitState(next);
        return;
    }
    next.isSubmitting = true;
    next.userOption.reset();
    emitState(next);
    auto call =
        e.isLogin ? m_facade.ssoLogin(e.code, e.state) : m_facade.ssoRegister(e.code, e.state);
    awaitThen(call, [](SsoLoginFormState current, SignInResult result) {
        current.isSubmitting = false;
        current.showErrorMessage = false;
        // Set on any answer; userOption tells how it went.
        current.isToken = true;
        current.userOption = std::move(result);
        return current;
    });
}
