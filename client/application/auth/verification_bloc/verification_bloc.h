#pragma once
#include "application/auth/verification_bloc/verification_event.h"
#include "application/auth/verification_bloc/verification_state.h"
#include "application/core/bloc.h"
#include "domain/auth/auth_facade.h"

// Sends an e-mail code (sign-up "1001" or password reset "1002") and checks the one typed.
class VerificationBloc final : public Bloc<VerificationEvent, VerificationState> {
  public:
    explicit VerificationBloc(IAuthFacade &facade, QObject *parent = nullptr)
        : Bloc(VerificationState::initial(), parent), m_facade(facade) {}

  protected:
    void onEvent(const VerificationEvent &event) override;

  private:
    IAuthFacade &m_facade;
};
