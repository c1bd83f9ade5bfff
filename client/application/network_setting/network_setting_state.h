/*
 * Holds the setting that an update posts, together with the last answer about it.
 */
#pragma once
#include <optional>
#include <string>

#include "domain/core/result.h"
#include "domain/network/network_setting.h"

struct NetworkSettingState {
    std::optional<std::string> networkId;
    NetworkSetting networkSetting;
    std::optional<Result<NetworkSetting>> networkOption;
    bool isLoading = false;

    bool operator==(const NetworkSettingState &) const = default;

    /* Both the setting and the answer start as the placeholder, so a successful networkOption does
       not prove that a post took place. */
    static NetworkSettingState initial() {
        return NetworkSettingState{std::nullopt, NetworkSetting::placeholder(),
                                   Result<NetworkSetting>(NetworkSetting::placeholder()), false};
    }
};
