#pragma once
#include <QString>
#include <cstdint>
#include <variant>

// What the network list and its items tell the list's state machine.
struct GetNetworksWithCacheEvent {
    bool operator==(const GetNetworksWithCacheEvent &) const = default;
};
// A list item connected or disconnected a network (`networkGuid` is its vyn id).
struct NetworkConnectedEvent {
    QString networkId;
    bool isConnected = false;
    std::int64_t networkGuid = -1;
    bool operator==(const NetworkConnectedEvent &) const = default;
};
struct NetworkShowLoadingEvent {
    bool operator==(const NetworkShowLoadingEvent &) const = default;
};
struct NetworkHideLoadingEvent {
    bool operator==(const NetworkHideLoadingEvent &) const = default;
};
// The user cancelled from the progress overlay.
struct NetworkCancelOperationEvent {
    bool operator==(const NetworkCancelOperationEvent &) const = default;
};
// Two loads that no screen sends today: the plain list road, and the road that only asks the
// list to load again when it succeeds.
struct GetNetworksEvent {
    bool operator==(const GetNetworksEvent &) const = default;
};
struct GetInitialNetworksEvent {
    bool operator==(const GetInitialNetworksEvent &) const = default;
};

using NetworkEvent =
    std::variant<GetNetworksWithCacheEvent, NetworkConnectedEvent, NetworkShowLoadingEvent,
                 NetworkHideLoadingEvent, NetworkCancelOperationEvent, GetNetworksEvent,
                 GetInitialNetworksEvent>;
