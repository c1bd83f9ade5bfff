/*
 * Gives the part of the system lookups that is common to the platforms. The public getters call a
 * virtual Inner method, pass its text through GetInfo and keep the result in a member, while the
 * proxy and service entry points check test mode or root before they reach the virtual action. The
 * defaults run no command except hostname for the device name.
 */
#include "sys_info.h"

#include "json_util.h"
#include "log.h"
#include "misc_util.h"

namespace zelvor {

SysInfo::SysInfo(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

std::string SysInfo::Output(const std::vector<std::string> &argv) {
    // The exit status is not looked at, so callers judge a command by its text alone.
    return StrTrim(runner_->Run(argv).output);
}

void SysInfo::RunAll(const std::vector<std::vector<std::string>> &commands) {
    for (const auto &argv : commands)
        if (runner_->Run(argv).exitStatus != 0) return;
}

void SysInfo::SetSocksProxyAgentInner(bool, int32_t) {}
void SysInfo::SetWebProxyAgentInner(bool, int32_t) {}

// The macOS class splits this text at spaces, so the domains must stay space-separated.
std::string SysInfo::GetBypassDomains() {
    return "FE80::/64 127.0.0.1 ::1 FD00::/8 192.168.0.0/16 10.0.0.0/8 localhost";
}

bool SysInfo::IsZelvordRunning() {
    // With this default, StartZelvordServiceFinal answers OK without calling StartZelvordService.
    return true;
}
bool SysInfo::IsZelvorTunnelRunning() {
    return false;
}
nlohmann::json SysInfo::StartZelvordService() {
    return InitResponseOK();
}
nlohmann::json SysInfo::StopZelvordService() {
    return InitResponseOK();
}
nlohmann::json SysInfo::RestartZelvordService() {
    return InitResponseOK();
}
std::string SysInfo::GetMustBeRootMessage() {
    return "Must be root, please use sudo";
}
std::string SysInfo::GetDeviceIdInner() {
    return "";
}
std::string SysInfo::GetDeviceOSNameInner() {
    return "";
}
std::string SysInfo::GetDeviceOSVersionInner() {
    return "";
}
std::string SysInfo::GetDeviceNameInner() {
    return Output({"hostname"});
}

// GetInfo runs before the stripping, so an empty id becomes "Unknown" and is kept too.
std::string SysInfo::GetDeviceId() {
    // An id made only of quotes and braces comes out empty and is looked up again next time.
    if (deviceId_.empty()) deviceId_ = RemoveSpecialCharInStr(GetInfo(GetDeviceIdInner()));
    return deviceId_;
}

std::string SysInfo::GetDeviceName() {
    if (deviceName_.empty()) deviceName_ = GetInfo(GetDeviceNameInner());
    return deviceName_;
}

std::string SysInfo::GetDeviceOSName() {
    if (deviceOSName_.empty()) deviceOSName_ = GetInfo(GetDeviceOSNameInner());
    return deviceOSName_;
}

std::string SysInfo::GetDeviceOSVersion() {
    if (deviceOSVersion_.empty()) deviceOSVersion_ = GetInfo(GetDeviceOSVersionInner());
    return deviceOSVersion_;
}

std::string SysInfo::GetInfo(const std::string &text) {
    // The non-empty "Unknown" also tells the getters that the lookup is done, so it is not
    // repeated.
    return text.empty() ? "Unknown" : StrTrim(text);
}

std::string SysInfo::RemoveSpecialCharInStr(const std::string &text) {
    return StrReplace(StrReplace(StrReplace(text, "\"", ""), "{", ""), "}", "");
}

void SysInfo::SetSocksProxyAgent(bool on, int32_t port) {
    // Checked here rather than in the Inner methods, so platform overrides need no check of their
    // own.
    if (isUnitTest()) return;
    SetSocksProxyAgentInner(on, port);
}

void SysInfo::SetWebProxyAgent(bool on, int32_t port) {
    if (isUnitTest()) return;
    SetWebProxyAgentInner(on, port);
}

nlohmann::json SysInfo::StartZelvordServiceFinal() {
    if (!IsRoot()) return InitResponse(GetMustBeRootMessage());
    if (IsZelvordRunning()) return InitResponseOK();
    return StartZelvordService();
}

nlohmann::json SysInfo::StopZelvordServiceFinal() {
    if (!IsRoot()) return InitResponse(GetMustBeRootMessage());
    if (IsZelvordRunning()) return StopZelvordService();
    // Nothing to stop counts as success, which lets a macOS restart go on to the start.
    return InitResponseOK();
}

}  // namespace zelvor
