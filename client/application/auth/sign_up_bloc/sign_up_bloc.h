#pragma once
#include "application/auth/sign_up_bloc/sign_up_event.h"
#include "application/auth/sign_up_bloc/sign_up_state.h"
#include "application/core/bloc.h"
#include "domain/auth/auth_facade.h"

// The sign-up form's machine: one state that every handler rebuilds from the current one.
class SignUpBloc final : public Bloc<SignUpEvent, SignUpState> {
  public:
    explicit SignUpBloc(IAuthFacade &facade, QObject *parent = nullptr)
        : Bloc(SignUpState::initial(), parent), m_facade(facade) {}

  protected:
    void onEvent(const SignUpEvent &event) override;

  private:
    IAuthFacade &m_facade;
};
