#pragma once
#include "application/auth/switch_account/switch_account_event.h"
#include "application/auth/switch_account/switch_account_state.h"
#include "application/core/bloc.h"
#include "domain/auth/auth_facade.h"
#include "domain/network/network_facade.h"

// The program's one account-switching machine: loads the signed-in user's accounts and asks the
// cloud to move the sign-in to another one. Every event gives show, hide and its result.
class SwitchAccountBloc final : public Bloc<SwitchAccountEvent, SwitchAccountState> {
  public:
    SwitchAccountBloc(IAuthFacade &auth, INetworkFacade &network, QObject *parent = nullptr)
        : Bloc(SwitchAccountInitial{}, parent), m_auth(auth), m_network(network) {}

  protected:
    void onEvent(const SwitchAccountEvent &event) override;

  private:
    IAuthFacade &m_auth;
    INetworkFacade &m_network;
};
