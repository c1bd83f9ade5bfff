/*
 * Keeps the address form of a password reset: each event edits a copy of the current state, which
 * is then emitted. Typing leaves the error flag as it was; only a submit recomputes it.
 */
#pragma once
#include "application/auth/change_password_bloc/change_password_event.h"
#include "application/auth/change_password_bloc/change_password_state.h"
#include "application/core/bloc.h"

class ChangePasswordBloc final : public Bloc<ChangePasswordEvent, ChangePasswordState> {
  public:
    explicit ChangePasswordBloc(QObject *parent = nullptr)
        : Bloc(ChangePasswordState::initial(), parent) {}

  protected:
    void onEvent(const ChangePasswordEvent &event) override {
        ChangePasswordState next = state();
        if (const auto *changed = std::get_if<change_password::EmailChanged>(&event)) {
            next.emailAddress = EmailAddress(changed->email.trimmed());
        } else {
            /* Assigned rather than only set, so submitting a corrected address clears an earlier
               error. */
            next.showErrorMessage = !next.emailAddress.isValid();
        }
        emitState(std::move(next));
    }
};
