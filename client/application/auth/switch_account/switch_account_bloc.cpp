/*
 * Wraps the two account calls in loading states, treating any event other than SwitchAccount as a
 * request for the list.
 */
#include "application/auth/switch_account/switch_account_bloc.h"

void SwitchAccountBloc::onEvent(const SwitchAccountEvent &event) {
    emitState(SwitchAccountShowLoadingState{});
    if (const auto *chosen = std::get_if<SwitchAccount>(&event)) {
        awaitThen(m_auth.switchAccount(chosen->accountId),
                  [this](SwitchAccountState, Result<User> r) {
                      // Emitted inside the rebuild, so hide goes out before the returned result,
                      // which awaitThen publishes next.
                      emitState(SwitchAccountHideLoadingState{});
                      return SwitchAccountState(OnSwitchAccountState{std::move(r)});
                  });
        return;
    }
    awaitThen(m_network.getListAccount(),
              [this](SwitchAccountState, Result<ListAccountResponse> r) {
                  emitState(SwitchAccountHideLoadingState{});
                  return SwitchAccountState(GetAccountListState{std::move(r)});
              });
}
