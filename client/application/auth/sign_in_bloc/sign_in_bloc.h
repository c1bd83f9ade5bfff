#pragma once
#include "application/auth/sign_in_bloc/sign_in_event.h"
#include "application/auth/sign_in_bloc/sign_in_state.h"
#include "application/core/bloc.h"

// The password sign-in. Entries are trimmed before they are validated, so what is sent carries
// no white space at either end; invalid entries never reach the cloud.
class SignInBloc final : public Bloc<SignInEvent, SignInState> {
  public:
    explicit SignInBloc(IAuthFacade &facade, QObject *parent = nullptr)
        : Bloc(SignInFormState{}, parent), m_facade(facade) {}

  protected:
    void onEvent(const SignInEvent &event) override;

  private:
    IAuthFacade &m_facade;
};
