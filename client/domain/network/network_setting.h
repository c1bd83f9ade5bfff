#pragma once
#include <string>

#include "domain/core/json_record.h"

// The settings of one network, as the cloud's network-settings path takes and answers them.
struct NetworkSetting {
    std::string managedAddress;
    std::string managedRoutes;
    JBool allowManagedAddress;
    JBool allowAssignmentOfGlobalIPs;
    JBool allowDefaultRouterOverride;
    JBool allowDNSConfiguration;

    bool operator==(const NetworkSetting &) const = default;

    // The setting shown before anything is known: the placeholder address and route, every
    // switch off.
    static NetworkSetting placeholder();

    // The six keys in order, an absent switch as null.
    Json toJson() const;
    // Reads the four switches (a missing key or null leaves one absent; another JSON type
    // throws JsonTypeError); the two texts are the placeholders, whatever the object holds.
    static NetworkSetting fromJson(const Json &object);
};
