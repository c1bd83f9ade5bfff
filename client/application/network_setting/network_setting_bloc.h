#pragma once
#include "application/core/bloc.h"
#include "application/network_setting/network_setting_event.h"
#include "application/network_setting/network_setting_state.h"
#include "domain/network/network_facade.h"

// Posts one network's settings to the cloud and holds the last answer; after a failed post the
// setting shown returns to the placeholder.
class NetworkSettingBloc final : public Bloc<NetworkSettingEvent, NetworkSettingState> {
  public:
    explicit NetworkSettingBloc(INetworkFacade &facade, QObject *parent = nullptr)
        : Bloc(NetworkSettingState::initial(), parent), m_facade(facade) {}

  protected:
    void onEvent(const NetworkSettingEvent &event) override;

  private:
    INetworkFacade &m_facade;
};
