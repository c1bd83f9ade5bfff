/*
 * Answers the machine questions on macOS by running networksetup, launchctl, ps, ioreg and
 * sw_vers. A proxy change lists the network services and runs its commands for each in turn,
 * finishing with the bypass list; a failed command does not stop the ones after it. Start and stop
 * judge launchctl by what it prints, and a restart joins the base class's guarded stop and start
 * with a pause between them.
 */
#include "sys_info_mac.h"

#include <chrono>
#include <thread>

#include "json_util.h"
#include "misc_util.h"

namespace zelvor {

namespace {

const char *const kZelvordPath = "/usr/local/ZelvorDodozeda/zelvord";
const char *const kTunnelPath = "/usr/local/ZelvorDodozeda/zelvor-tunnel";

// Whether a process runs the executable at `path` (ps lists each process's executable path).
bool IsRunning(CommandRunner &runner, const std::string &path) {
    // The empty title in comm= drops the header line. The whole path must match, so a zelvord run
    // from another folder does not count.
    for (const auto &line : StrSplit(runner.Run({"ps", "-axo", "comm="}).output, '\n'))
        if (StrTrim(line) == path) return true;
    return false;
}

}  // namespace

std::vector<std::string> SysInfoMac::NetworkServices() {
    // Split at newlines only, since service names may contain spaces.
    return StrSplit(runner_->Run({"networksetup", "-listallnetworkservices"}).output, '\n');
}

std::vector<std::string> SysInfoMac::BypassCommand(bool on, const std::string &service) {
    std::vector<std::string> argv = {"networksetup", "-setproxybypassdomains", service};
    if (on) {
        // The seven domains become separate arguments, so argv grows from 3 to 10 entries.
        for (const auto &domain : StrSplit(SysInfo::GetBypassDomains(), ' '))
            argv.push_back(domain);
    } else {
        // networksetup takes the word Empty as the request to clear the list.
        argv.push_back("Empty");
    }
    return argv;
}

void SysInfoMac::SetSocksProxyAgentInner(bool on, int32_t port) {
    for (const auto &service : NetworkServices()) SetSocksProxyAgent(on, port, service);
}

void SysInfoMac::SetWebProxyAgentInner(bool on, int32_t port) {
    for (const auto &service : NetworkServices()) SetWebProxyAgent(on, port, service);
}

void SysInfoMac::SetSocksProxyAgent(bool on, int32_t port, const std::string &service) {
    runner_->Run({"networksetup", "-setpassiveftp", service, "off"});
    // Setting the address also switches the proxy on, so no state command is needed there;
    // switching off changes only the state.
    if (on)
        runner_->Run(
            {"networksetup", "-setsocksfirewallproxy", service, "127.0.0.1", std::to_string(port)});
    else
        runner_->Run({"networksetup", "-setsocksfirewallproxystate", service, "off"});
    runner_->Run(BypassCommand(on, service));
}

void SysInfoMac::SetWebProxyAgent(bool on, int32_t port, const std::string &service) {
    const std::string p = std::to_string(port);
    if (on) {
        // HTTP and HTTPS proxies are separate settings, so both are changed, with the same port.
        runner_->Run({"networksetup", "-setwebproxy", service, "127.0.0.1", p});
        runner_->Run({"networksetup", "-setsecurewebproxy", service, "127.0.0.1", p});
    } else {
        runner_->Run({"networksetup", "-setwebproxystate", service, "off"});
        runner_->Run({"networksetup", "-setsecurewebproxystate", service, "off"});
    }
    runner_->Run(BypassCommand(on, service));
}

bool SysInfoMac::IsZelvordRunningStatic(CommandRunner &runner) {
    return IsRunning(runner, kZelvordPath);
}

bool SysInfoMac::IsZelvorTunnelRunningStatic(CommandRunner &runner) {
    return IsRunning(runner, kTunnelPath);
}

nlohmann::json SysInfoMac::StartZelvordService() {
    // Output drops the exit status; any text from launchctl is taken as failure.
    if (!Output(PrivilegedArgv({"launchctl", "load", GetLaunchPath()})).empty())
        return InitResponse("Service start failed");
    return InitResponseOK();
}

nlohmann::json SysInfoMac::StopZelvordService() {
    if (!Output(PrivilegedArgv({"launchctl", "unload", GetLaunchPath()})).empty())
        return InitResponse("Service stop failed");
    return InitResponseOK();
}

nlohmann::json SysInfoMac::RestartZelvordService() {
    // The Final variant checks for root first, so a caller without root gets that message back and
    // no start is tried.
    nlohmann::json stopped = StopZelvordServiceFinal();
    if (!IsResponseOK(stopped)) return stopped;
    // Gives the old process time to go. If ps still listed it, StartZelvordServiceFinal would take
    // the service as running and answer OK without loading it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    nlohmann::json started = StartZelvordServiceFinal();
    return IsResponseOK(started) ? InitResponseOK() : started;
}

// The third awk field of "IOPlatformUUID" = "AB-12" still has its quotes; GetDeviceId strips them.
std::string SysInfoMac::GetDeviceIdInner() {
    // A fixed pipeline: nothing in it comes from outside.
    return Output({"sh", "-c",
                   "ioreg -rd1 -c IOPlatformExpertDevice | awk '/IOPlatformUUID/ { print $3; }'"});
}

std::string SysInfoMac::GetDeviceOSNameInner() {
    return Output({"sw_vers", "-productName"});
}

std::string SysInfoMac::GetDeviceOSVersionInner() {
    return Output({"sw_vers", "-productVersion"});
}

}  // namespace zelvor
