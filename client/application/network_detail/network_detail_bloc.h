#pragma once
#include "application/core/bloc.h"
#include "application/network_detail/network_detail_event.h"
#include "application/network_detail/network_detail_state.h"
#include "domain/network/network_facade.h"

// The details of one network. The cloud has no path that reads a network's details, so the
// machine only keeps which network it belongs to; the screen shows what the network record
// holds.
class NetworkDetailBloc final : public Bloc<NetworkDetailEvent, NetworkDetailState> {
  public:
    explicit NetworkDetailBloc(INetworkFacade &facade, QObject *parent = nullptr)
        : Bloc(NetworkDetailState::initial(), parent), m_facade(facade) {}

  protected:
    void onEvent(const NetworkDetailEvent &event) override {
        const auto &get = std::get<GetNetworkDetail>(event);
        NetworkDetailState next = state();
        next.networkId = get.networkId.toStdString();
        emitState(std::move(next));
    }

  private:
    [[maybe_unused]] INetworkFacade &m_facade;
};
