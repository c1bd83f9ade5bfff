/*
 * Keeps the sign-up form in one record and runs the registration in two steps. Edits copy the
 * current state, change their field and publish the copy at the end of onEvent. A press only
 * judges whether the form is complete; SignUpCall, which brings the code, later starts the
 * registration from the values held in the state.
 */
#include "application/auth/sign_up_bloc/sign_up_bloc.h"

using namespace sign_up;

void SignUpBloc::onEvent(const SignUpEvent &event) {
    SignUpState next = state();
    bool handled = false;  // the registration path publishes its own states
    std::visit(
        [&](const auto &e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, EmailChanged>) {
                next.emailAddress = EmailAddress(e.email.trimmed());
                // An edit drops the previous outcome, so an old failure does not stay beside new
                // input.
                next.authOption.reset();
            } else if constexpr (std::is_same_v<E, PasswordChanged>) {
                next.password = Password(e.password.trimmed());
                next.authOption.reset();
            } else if constexpr (std::is_same_v<E, ConfirmPasswordChanged>) {
                next.confirmPassword =
                    ConfirmPassword(e.password.trimmed(), e.confirmPassword.trimmed());
                next.authOption.reset();
            } else if constexpr (std::is_same_v<E, ObscurePassword>) {
                next.obscurePassword = e.value;
                next.authOption.reset();
            } else if constexpr (std::is_same_v<E, ObscureConfirmPassword>) {
                next.obscureConfirmPassword = e.value;
                next.authOption.reset();
            } else if constexpr (std::is_same_v<E, IsPasswordValidEvent>) {
                // Unlike the edits above, the panel's verdict leaves the last outcome in place.
                next.isPasswordValid = e.isPasswordValid;
            } else if constexpr (std::is_same_v<E, SignupPressed>) {
                const bool complete = next.emailAddress.isValid() && next.password.isValid() &&
                                      next.confirmPassword.isValid() && next.isPasswordValid;
                next.isFormValid = complete;
                next.showErrorMessage = !complete;
                next.authOption.reset();
            } else if constexpr (std::is_same_v<E, SignUpCall>) {
                if (!next.emailAddress.isValid() || !next.password.isValid() ||
                    !next.confirmPassword.isValid()) {
                    next.showErrorMessage = true;
                    next.authOption.reset();
                    // Leaves only the lambda: handled is still false, so the emit at the end
                    // publishes this error state.
                    return;
                }
                next.isSubmitting = true;
                // Back to false, so that a later complete press is again a change by value and
                // gets published.
                next.isFormValid = false;
                next.authOption.reset();
                // Without this the last emit could put the submitting state back over an answer
                // that has already arrived.
                handled = true;
                // Listeners run inside emitState and may add events; this copy keeps the
                // registered values equal to the published ones.
                const SignUpState submitting = next;
                emitState(submitting);
                // The facade may answer at once: the submitting state must be out first.
                auto call = m_facade.registerWithEmailAndPassword(submitting.emailAddress,
                                                                  submitting.password, e.code);
                awaitThen(call, [](SignUpState current, Result<User> result) {
                    current.isSubmitting = false;
                    current.showErrorMessage = false;
                    current.isFormValid = false;
                    current.authOption = std::move(result);
                    return current;
                });
            }
        },
        event);
    if (!handled) emitState(std::move(next));
}
