#pragma once
#include "application/core/bloc.h"
#include "application/logout_bloc/logout_event.h"
#include "application/logout_bloc/logout_state.h"
#include "domain/auth/auth_facade.h"

// The program's one sign-out machine: tells the cloud, then publishes its answer. The local
// clean-up belongs to the side menu, which listens.
class LogoutBloc final : public Bloc<LogoutEvent, LogoutState> {
  public:
    explicit LogoutBloc(IAuthFacade &facade, QObject *parent = nullptr)
        : Bloc(LogoutState::initial(), parent), m_facade(facade) {}

  protected:
    void onEvent(const LogoutEvent &event) override;

  private:
    IAuthFacade &m_facade;
};
