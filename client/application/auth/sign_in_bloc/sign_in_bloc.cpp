/*
 * Answers sign-in events with small single-purpose states instead of one growing record, so the
 * press event has to bring both values itself.
 */
#include "application/auth/sign_in_bloc/sign_in_bloc.h"

void SignInBloc::onEvent(const SignInEvent &event) {
    std::visit(
        [this](const auto &e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, EmailChanged>) {
                emitState(EmailChangedState{EmailAddress(e.email.trimmed())});
            } else if constexpr (std::is_same_v<E, PasswordChanged>) {
                emitState(PasswordChangedState{Password(e.password.trimmed())});
            } else if constexpr (std::is_same_v<E, SignInEmailAndPasswordPressed>) {
                if (!e.emailAddress.isValid() || !e.password.isValid()) {
                    // A second invalid press in a row publishes nothing, because this state then
                    // equals the current one.
                    emitState(ShowErrorState{true});
                    return;
                }
                emitState(SignInShowLoadingState{});
                whenDone(m_facade.signInWithEmailAndPassword(e.emailAddress, e.password), this,
                         [this](SignInResult result) {
                             // Hide goes out before the outcome, so listeners see show, hide,
                             // result in that order.
                             emitState(SignInHideLoadingState{});
                             emitState(UserSignInState{std::move(result)});
                         });
            } else {
                emitState(RememberMeState{e.value});
            }
        },
        event);
}
