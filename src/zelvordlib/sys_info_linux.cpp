/*
 * Answers the machine questions on Linux by running gsettings, systemctl, cat and awk, and by
 * searching for processes by executable. The proxy setters build a list of gsettings commands and
 * hand it to RunAll, so the first failure ends the list. The service methods share Systemctl, and
 * the device lookups return trimmed text for the base class to keep.
 */
#include "sys_info_linux.h"

#include "json_util.h"
#include "misc_util.h"

namespace zelvor {

namespace {

const char *const kServiceUnit = "zelvor-daemon";

std::vector<std::string> Gsettings(const std::string &schema, const std::string &key,
                                   const std::string &value) {
    return {"gsettings", "set", schema, key, value};
}

// The values as gsettings receives them (the words a shell would pass for 'manual', '' ...).
std::string Mode(bool on) {
    return on ? "manual" : "none";
}
std::string Host(bool on) {
    return on ? "127.0.0.1" : "";
}
std::string Port(bool on, int32_t port) {
    // When off, the port argument is ignored: Port(false, 1080) gives "0".
    return on ? std::to_string(port) : "0";
}

}  // namespace

std::string SysInfoLinux::GetBypassDomains() {
    // Quoted and comma-separated because the setters put it in brackets to form the string array
    // that gsettings parses.
    return "'FE80::/64', '127.0.0.1', '::1', 'FD00::/8', '192.168.0.0/16', '10.0.0.0/8', "
           "'localhost'";
}

void SysInfoLinux::SetSocksProxyAgentInner(bool on, int32_t port) {
    const std::string base = "org.gnome.system.proxy";
    RunAll({Gsettings(base, "mode", Mode(on)), Gsettings(base + ".socks", "host", Host(on)),
            Gsettings(base + ".socks", "port", Port(on, port)),
            Gsettings(base, "ignore-hosts", "[" + GetBypassDomains() + "]")});
}

void SysInfoLinux::SetWebProxyAgentInner(bool on, int32_t port) {
    const std::string base = "org.gnome.system.proxy";
    // The mode key is shared with the SOCKS setter, so the latest call of either decides it.
    RunAll({Gsettings(base, "mode", Mode(on)), Gsettings(base + ".http", "host", Host(on)),
            Gsettings(base + ".http", "port", Port(on, port)),
            Gsettings(base + ".https", "host", Host(on)),
            Gsettings(base + ".https", "port", Port(on, port)),
            Gsettings(base, "ignore-hosts", "[" + GetBypassDomains() + "]")});
}

bool SysInfoLinux::IsZelvordRunning() {
    return !FindProcessesByExecutable("zelvord").empty();
}

bool SysInfoLinux::IsZelvorTunnelRunning() {
    return !FindProcessesByExecutable(GetZelvorTunnelPath()).empty();
}

nlohmann::json SysInfoLinux::Systemctl(const char *verb) {
    runner_->Run(PrivilegedArgv({"systemctl", verb, kServiceUnit}));
    // OK means that systemctl was run, not that the unit changed state.
    return InitResponseOK();
}

nlohmann::json SysInfoLinux::StartZelvordService() {
    return Systemctl("start");
}
nlohmann::json SysInfoLinux::StopZelvordService() {
    return Systemctl("stop");
}
nlohmann::json SysInfoLinux::RestartZelvordService() {
    return Systemctl("restart");
}

std::string SysInfoLinux::GetDeviceIdInner() {
    // The DMI id is readable by root only; the machine ids by everyone.
    for (const auto &argv : {PrivilegedArgv({"cat", "/sys/class/dmi/id/product_uuid"}),
                             std::vector<std::string>{"cat", "/etc/machine-id"},
                             std::vector<std::string>{"cat", "/var/lib/dbus/machine-id"}}) {
        // A source is passed over only when its trimmed output is empty, so the order of the list
        // is the preference.
        std::string id = Output(argv);
        if (!id.empty()) return id;
    }
    return "";
}

std::string SysInfoLinux::GetDeviceOSNameInner() {
    // Splitting at =, space and quote turns NAME="Ubuntu" into NAME, an empty field and Ubuntu,
    // hence field 3. The ^ keeps PRETTY_NAME out.
    return Output({"awk", "-F[= \"]", "/^NAME/{print $3}", "/etc/os-release"});
}

std::string SysInfoLinux::GetDeviceOSVersionInner() {
    return Output({"awk", "-F[= \"]", "/VERSION_ID/{print $3}", "/etc/os-release"});
}

}  // namespace zelvor
