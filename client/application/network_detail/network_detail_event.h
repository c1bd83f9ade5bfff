#pragma once
#include <QString>
#include <variant>

// Names the network whose details the machine belongs to.
struct GetNetworkDetail {
    QString networkId;
    bool operator==(const GetNetworkDetail &) const = default;
};

using NetworkDetailEvent = std::variant<GetNetworkDetail>;
