#pragma once
#include <QString>
#include <optional>
#include <variant>

#include "domain/core/response_model/system_setting_response.h"

struct GetSystemSetting {
    bool operator==(const GetSystemSetting &) const = default;
    QString toString() const { return QStringLiteral("SystemSettingEvent.getSystemSetting()"); }
};
// Saves the record the screen edited (the state's own record when none is given).
struct UpdateSystemSetting {
    std::optional<SystemSetting> edited;
    bool operator==(const UpdateSystemSetting &) const = default;
    QString toString() const { return QStringLiteral("SystemSettingEvent.updateSystemSetting()"); }
};
// The device's own switch: check for updates automatically.
struct AutoUpdateSetting {
    bool autoUpdate = true;
    bool operator==(const AutoUpdateSetting &) const = default;
    QString toString() const {
        return QStringLiteral("SystemSettingEvent.updateAutoCheckUpdate(autoUpdate: %1)")
            .arg(autoUpdate ? "true" : "false");
    }
};

using SystemSettingEvent = std::variant<GetSystemSetting, UpdateSystemSetting, AutoUpdateSetting>;
