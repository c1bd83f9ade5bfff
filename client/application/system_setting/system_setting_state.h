#pragma once
#include <QString>
#include <optional>

#include "domain/core/response_model/system_setting_response.h"
#include "domain/core/result.h"

struct SystemSettingState {
    SystemSetting systemSetting;
    // The result of the last cloud call.
    std::optional<Result<SystemSetting>> settingOption;
    bool isLoading = false;
    // Whether the record came from the cloud for the stored user. Until it has, the screen
    // keeps the cloud's switches and its reset disabled: a change made on the defaults would
    // overwrite whatever the cloud keeps.
    bool cloudSettingsLoaded = false;

    bool operator==(const SystemSettingState &) const = default;

    static SystemSettingState initial() {
        return SystemSettingState{SystemSetting::defaults(),
                                  Result<SystemSetting>(SystemSetting::defaults()), false, false};
    }
    QString toString() const;
};
