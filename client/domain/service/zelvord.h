#pragma once
// The daemon as the program reaches it: the binding to the daemon library provides this, and
// the state machines, the facades and the screens ask it.
#include <QFuture>
#include <cstdint>
#include <optional>
#include <string>

#include "domain/core/device_information/device_information.h"
#include "domain/core/json_record.h"

// A connected network of a user, named by its engine instance slot.
struct ZelvordNetwork {
    std::string userId;
    std::int32_t vynid = -1;
    bool operator==(const ZelvordNetwork &) const = default;
};

struct ZelvorNetworkConnect {
    std::string networkJson;  // one Network as Network::toJson writes it
    std::string proxyConf;    // JSON array of the response's proxy rules
    std::string dnsConf;      // JSON array of its DNS rules
    std::string accountIdString;
    std::string tokenString;
    std::string userIdString;
    bool operator==(const ZelvorNetworkConnect &) const = default;
};

// The program's single entry to the daemon. Every operation is asynchronous, is called from the
// user-interface thread, completes there, never throws and, on failure or time-out, answers its
// neutral value (given with each operation).
class Zelvord {
  public:
    virtual ~Zelvord() = default;
    // The reply's "isConnected"; false.
    virtual QFuture<bool> isConnectedZelvord(const ZelvordNetwork &network) = 0;
    // The vyn id of the connected instance, -1 when it did not connect; -1.
    virtual QFuture<int> doConnectZelvord(const ZelvorNetworkConnect &connect) = 0;
    // True only when the daemon holds no node keys of this user for the network; false.
    virtual QFuture<bool> canConnectNetwork(const std::string &networkJson,
                                            const std::string &accountId,
                                            const std::string &userId) = 0;
    // The reply's "message" ("success" when stopped); "failed".
    virtual QFuture<std::string> disconnectZelvord(const ZelvordNetwork &network) = 0;
    virtual QFuture<void> doSaveDeviceZelvord(
        const std::string &status, const std::string &appVersion, const std::string &buildNumber,
        const std::string &userId, const std::string &accountId, const std::string &token) = 0;
    // The connected list's reply text; empty.
    virtual QFuture<std::string> getConnectedNetworkZelvord(const std::string &userId) = 0;
    // The device description; nothing.
    virtual QFuture<std::optional<DeviceInformation>> getDeviceInfoZelvord() = 0;
    // The registration's reply text; empty.
    virtual QFuture<std::string> registerMemberZelvord(const std::string &networkResponseJson,
                                                       const std::string &userId,
                                                       const std::string &token) = 0;
    // The reply parsed as JSON; nothing.
    virtual QFuture<std::optional<Json>> getNetworkQueryParams(const std::string &userId) = 0;
};
