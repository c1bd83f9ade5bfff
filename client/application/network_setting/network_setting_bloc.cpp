/*
 * Either records which network is meant, without a request, or posts the current setting and
 * builds the next state from the answer.
 */
#include "application/network_setting/network_setting_bloc.h"

void NetworkSettingBloc::onEvent(const NetworkSettingEvent &event) {
    if (const auto *get = std::get_if<GetNetworkSetting>(&event)) {
        NetworkSettingState next = state();
        next.networkId = get->networkId.toStdString();
        emitState(std::move(next));
        return;
    }
    awaitThen(m_facade.updateNetworkSetting(state().networkId, state().networkSetting),
              [](const NetworkSettingState &current, Result<NetworkSetting> answer) {
                  const auto *setting = std::get_if<NetworkSetting>(&answer);
                  // Braced initialisers run left to right, so `setting`, which points into
                  // `answer`, is copied before `answer` is moved.
                  return NetworkSettingState{current.networkId,
                                             setting ? *setting : NetworkSetting::placeholder(),
                                             std::move(answer), false};
              });
}
