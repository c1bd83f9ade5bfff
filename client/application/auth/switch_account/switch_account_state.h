/*
 * Gives each stage of an account request its own type, so a state is either a loading marker or a
 * result.
 */
#pragma once
#include <variant>

#include "domain/core/response_model/list_account.h"
#include "domain/core/response_model/user.h"
#include "domain/core/result.h"

struct SwitchAccountInitial {
    bool operator==(const SwitchAccountInitial &) const = default;
};
struct SwitchAccountShowLoadingState {
    bool operator==(const SwitchAccountShowLoadingState &) const = default;
};
/* Comes between show and the result. Loading the same list twice therefore publishes it twice, as
   the result never directly follows its equal. */
struct SwitchAccountHideLoadingState {
    bool operator==(const SwitchAccountHideLoadingState &) const = default;
};
struct GetAccountListState {
    Result<ListAccountResponse> option;
    bool operator==(const GetAccountListState &) const = default;
};
struct OnSwitchAccountState {
    Result<User> authOption;
    bool operator==(const OnSwitchAccountState &) const = default;
};

using SwitchAccountState =
    std::variant<SwitchAccountInitial, SwitchAccountShowLoadingState, SwitchAccountHideLoadingState,
                 GetAccountListState, OnSwitchAccountState>;
