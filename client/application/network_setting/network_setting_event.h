#pragma once
#include <QString>
#include <variant>

// Names the network whose settings the machine posts.
struct GetNetworkSetting {
    QString networkId;
    bool operator==(const GetNetworkSetting &) const = default;
};
// Posts the state's setting for the state's network.
struct UpdateNetworkSetting {
    bool operator==(const UpdateNetworkSetting &) const = default;
};

using NetworkSettingEvent = std::variant<GetNetworkSetting, UpdateNetworkSetting>;
