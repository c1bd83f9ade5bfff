#pragma once
#include "domain/core/json_record.h"

// The detail record of a network screen. Nothing fills it yet; it is carried so that the detail
// state has its shape.
struct NetworkDetails {
    JText networkId;
    JText userId;
    JText networkName;
    JText netId;
    JText ethernet;
    JText device;
    JText type;
    JText status;

    ZELVOR_JSON_FIELDS(NetworkDetails) {
        v("networkId", s.networkId);
        v("userId", s.userId);
        v("networkName", s.networkName);
        v("netId", s.netId);
        v("ethernet", s.ethernet);
        v("device", s.device);
        v("type", s.type);
        v("status", s.status);
    }
    ZELVOR_MAP_CODEC(NetworkDetails)
};
