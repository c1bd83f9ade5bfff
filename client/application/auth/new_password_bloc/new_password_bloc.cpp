/*
 * Handles the new-password form and its submission. Edits change a copy of the state and emit it,
 * while a submit takes its own path, which emits before the request and supplies a callback for
 * the answer. Field and visibility changes drop the previous answer, so it does not linger beside
 * new input.
 */
#include "application/auth/new_password_bloc/new_password_bloc.h"

using namespace new_password;

void NewPasswordBloc::onEvent(const NewPasswordEvent &event) {
    NewPasswordState next = state();
    if (const auto *e = std::get_if<PasswordChanged>(&event)) {
        next.password = Password(e->password.trimmed());
        next.authOption.reset();
    } else if (const auto *e = std::get_if<ConfirmPasswordChanged>(&event)) {
        next.confirmPassword = ConfirmPassword(e->password.trimmed(), e->confirmPassword.trimmed());
        next.authOption.reset();
    } else if (const auto *e = std::get_if<ObscurePassword>(&event)) {
        next.obscurePassword = e->value;
        next.authOption.reset();
    } else if (const auto *e = std::get_if<ObscureConfirmPassword>(&event)) {
        next.obscureConfirmPassword = e->value;
        next.authOption.reset();
    } else if (const auto *e = std::get_if<IsPasswordValidEvent>(&event)) {
        // The verdict arrives from outside as a plain flag and, unlike the edits above, leaves
        // authOption alone.
        next.isPasswordValid = e->isPasswordValid;
    } else {
        submit(std::get<SubmitPressed>(event));
        return;
    }
    emitState(std::move(next));
}

void NewPasswordBloc::submit(const SubmitPressed &event) {
    NewPasswordState next = state();
    next.authOption.reset();
    // All three checks must pass; otherwise errors are shown and the facade is not called.
    if (!next.password.isValid() || !next.confirmPassword.isValid() || !next.isPasswordValid) {
        next.showErrorMessage = true;
        emitState(std::move(next));
        return;
    }
    next.isSubmitting = true;
    // Copied out first because the next line moves the state away.
    const Password password = next.password;
    emitState(std::move(next));
    awaitThen(m_facade.resetPassword(event.emailAddress, password, event.code),
              [](NewPasswordState current, Result<Unit> answer) {
                  current.isSubmitting = false;
                  current.showErrorMessage = false;
                  current.authOption = std::move(answer);
                  return current;
              });
}
