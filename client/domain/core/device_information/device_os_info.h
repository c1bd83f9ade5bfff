/*
 * Describes an operating system by optional fields; the type must be a JSON integer, so 3 reads
 * while the text "3" throws JsonTypeError.
 */
#pragma once
#include "domain/core/json_record.h"

struct DeviceOsInfo {
    JText deviceOSName;
    JInt deviceOSType;  // 0 none, 3 Windows, 4 macOS, 5 Linux
    JText deviceOSVersion;

    ZELVOR_JSON_FIELDS(DeviceOsInfo) {
        v("deviceOSName", s.deviceOSName);
        v("deviceOSType", s.deviceOSType);
        v("deviceOSVersion", s.deviceOSVersion);
    }
    static DeviceOsInfo fromJson(const Json &j) { return json_record::read<DeviceOsInfo>(j); }
    Json toJson() const { return json_record::write(*this); }
};
