/*
 * Converts the system settings to and from the cloud's JSON and to a readable line. The switch
 * keys are spelled out separately for writing and for reading, so a new switch must be added to
 * both, to the resets and to the text form. The device-only setting appears in the text form
 * alone.
 */
#include "domain/core/response_model/system_setting_response.h"

namespace {

void writeSwitches(const SystemSetting &s, const json_record::Writer &w) {
    w("startUIAtLogin", s.startUIAtLogin);
    w("startDaemonAtLogin", s.startDaemonAtLogin);
    w("allowIncomingConnections", s.allowIncomingConnections);
    w("useTailscaleDnsSettings", s.useTailscaleDnsSettings);
    w("useTailscaleSubnets", s.useTailscaleSubnets);
}

// Three states: an absent switch prints as null, not as false.
QString flag(const JBool &b) {
    return b ? (*b ? "true" : "false") : "null";
}

}  // namespace

Json SystemSetting::toJson() const {
    Json j = Json::object();
    json_record::Writer w(j);
    w("userId", userId);
    writeSwitches(*this, w);
    return j;
}

SystemSetting SystemSetting::fromJson(const Json &object) {
    if (!object.is_object()) throw JsonTypeError("a system setting must be a JSON object");
    SystemSetting s;
    // A new SystemSetting starts with every switch on. Clearing them first keeps that default from
    // passing for the cloud's answer; checkAutoUpdate isn't read below, so without its reset it
    // would come back as true.
    s.checkAutoUpdate.reset();
    s.startUIAtLogin.reset();
    s.startDaemonAtLogin.reset();
    s.allowIncomingConnections.reset();
    s.useTailscaleDnsSettings.reset();
    s.useTailscaleSubnets.reset();
    // Text is taken directly because dumping it would add quotes; the number 42 becomes "42", and
    // toJson() then writes it back as text.
    if (auto it = object.find("userId"); it != object.end() && !it->is_null())
        s.userId = it->is_string() ? it->get<std::string>() : json_record::dump(*it);
    json_record::Reader r(object);
    r("startUIAtLogin", s.startUIAtLogin);
    r("startDaemonAtLogin", s.startDaemonAtLogin);
    r("allowIncomingConnections", s.allowIncomingConnections);
    r("useTailscaleDnsSettings", s.useTailscaleDnsSettings);
    r("useTailscaleSubnets", s.useTailscaleSubnets);
    return s;
}

QString SystemSetting::toString() const {
    // The single arg() call fills all markers in one pass, so a "%2" inside the user id stays as
    // it is.
    return QStringLiteral(
               "SystemSetting(userId: %1, startUIAtLogin: %2, startDaemonAtLogin: %3, "
               "allowIncomingConnections: %4, useTailscaleDnsSettings: %5, useTailscaleSubnets: "
               "%6, checkAutoUpdate: %7)")
        .arg(userId ? QString::fromStdString(*userId) : QStringLiteral("null"),
             flag(startUIAtLogin), flag(startDaemonAtLogin), flag(allowIncomingConnections),
             flag(useTailscaleDnsSettings), flag(useTailscaleSubnets), flag(checkAutoUpdate));
}
