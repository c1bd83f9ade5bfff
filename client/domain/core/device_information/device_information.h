/*
 * Nests two records in one JSON object. Either may be missing or null and then stays absent, but a
 * value that is not an object makes the whole read throw JsonTypeError.
 */
#pragma once
#include "domain/core/device_information/device_info.h"
#include "domain/core/device_information/device_os_info.h"

// The device and OS description that the daemon library reports.
struct DeviceInformation {
    std::optional<DeviceInfo> deviceInfo;
    std::optional<DeviceOsInfo> deviceOSInfo;

    ZELVOR_JSON_FIELDS(DeviceInformation) {
        v("deviceInfo", s.deviceInfo);
        v("deviceOSInfo", s.deviceOSInfo);
    }
    static DeviceInformation fromJson(const Json &j) {
        return json_record::read<DeviceInformation>(j);
    }
    Json toJson() const { return json_record::write(*this); }
};
