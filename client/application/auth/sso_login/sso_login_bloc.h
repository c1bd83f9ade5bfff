#pragma once
#include "application/auth/sso_login/sso_login_event.h"
#include "application/auth/sso_login/sso_login_state.h"
#include "application/core/bloc.h"

// Sends an accepted identity-provider callback to sso-login (sign-in mode) or sso-register.
class SsoLoginBloc final : public Bloc<SsoLoginEvent, SsoLoginState> {
  public:
    explicit SsoLoginBloc(IAuthFacade &facade, QObject *parent = nullptr)
        : Bloc(SsoLoginFormState{}, parent), m_facade(facade) {}

  protected:
    void onEvent(const SsoLoginEvent &event) override;

  private:
    IAuthFacade &m_facade;
};
