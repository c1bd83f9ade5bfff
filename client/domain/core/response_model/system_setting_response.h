#pragma once
#include <QString>

#include "domain/core/json_record.h"

// A user's system settings as the cloud keeps them, plus the one setting that stays on this
// device (`checkAutoUpdate`, never sent or read).
struct SystemSetting {
    JText userId;
    JBool startUIAtLogin = true;
    JBool startDaemonAtLogin = true;
    JBool allowIncomingConnections = true;
    JBool useTailscaleDnsSettings = true;
    JBool useTailscaleSubnets = true;
    JBool checkAutoUpdate = true;

    bool operator==(const SystemSetting &) const = default;

    // Every switch on, no user.
    static SystemSetting defaults() { return SystemSetting{}; }

    // The save body: the six cloud keys in order, an absent value as null.
    Json toJson() const;
    // Reads the "data" object of a reply: "userId" as the text form of whatever it holds (a
    // number becomes its digits), the five switches as booleans (missing or null: absent; any
    // other type throws JsonTypeError); `checkAutoUpdate` stays absent.
    static SystemSetting fromJson(const Json &object);

    QString toString() const;
};
