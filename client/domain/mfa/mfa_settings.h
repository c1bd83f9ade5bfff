/*
 * Models the settings reply as an envelope around the settings themselves. Reading an MFASettings
 * fills the nested SettingData through its own field list, so that type needs no fromJson().
 */
#pragma once
#include <optional>

#include "domain/core/json_record.h"

// The user's current second-factor settings.
struct SettingData {
    JBool emailAuthEnabled;
    JBool appAuthEnabled;
    JBool smsAuthEnabled;
    JText email;

    ZELVOR_JSON_FIELDS(SettingData) {
        v("emailAuthEnabled", s.emailAuthEnabled);
        v("appAuthEnabled", s.appAuthEnabled);
        v("smsAuthEnabled", s.smsAuthEnabled);
        v("email", s.email);
    }
};

// The reply of the settings read.
struct MFASettings {
    JBool succeeded;
    JInt code;
    JText message;
    // Absent data means no settings came, which differs from settings whose flags are all absent.
    std::optional<SettingData> data;

    ZELVOR_JSON_FIELDS(MFASettings) {
        v("succeeded", s.succeeded);
        v("code", s.code);
        v("message", s.message);
        v("data", s.data);
    }
    static MFASettings fromJson(const Json &j) { return json_record::read<MFASettings>(j); }
};
