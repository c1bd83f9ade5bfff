/*
 * Holds a device's id and name; a key that is missing or null reads as absent and is written back
 * as null.
 */
#pragma once
#include "domain/core/json_record.h"

struct DeviceInfo {
    JText deviceId;  // what the cloud client sends as "X-Device-Id"
    JText deviceName;

    ZELVOR_JSON_FIELDS(DeviceInfo) {
        v("deviceId", s.deviceId);
        v("deviceName", s.deviceName);
    }
    static DeviceInfo fromJson(const Json &j) { return json_record::read<DeviceInfo>(j); }
    Json toJson() const { return json_record::write(*this); }
};
