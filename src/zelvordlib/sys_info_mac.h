// System information on macOS (built everywhere, made only on macOS): IOKit's platform UUID,
// sw_vers, networksetup per network service and the launchd daemon.
#pragma once

#include "sys_info.h"

namespace zelvor {

// Adds no data of its own: the constructors and runner_ come from SysInfo. Unlike the Windows
// class it also overrides the two proxy hooks, and it names the launchd plist.
class SysInfoMac final : public SysInfo {
  public:
    using SysInfo::SysInfo;
    ~SysInfoMac() = default;

    int32_t GetDeviceOSType() override { return 4; }
    void SetSocksProxyAgentInner(bool on, int32_t port) override;
    void SetWebProxyAgentInner(bool on, int32_t port) override;
    // Passes the inherited runner_ on by reference, so the object must have been built with a
    // runner.
    bool IsZelvordRunning() override { return IsZelvordRunningStatic(*runner_); }
    bool IsZelvorTunnelRunning() override { return IsZelvorTunnelRunningStatic(*runner_); }
    nlohmann::json StartZelvordService() override;
    nlohmann::json StopZelvordService() override;
    nlohmann::json RestartZelvordService() override;
    std::string GetDeviceIdInner() override;
    std::string GetDeviceOSNameInner() override;
    std::string GetDeviceOSVersionInner() override;

    std::string GetLaunchPath() const { return "/Library/LaunchDaemons/zelvor-daemon.plist"; }
    // Static, so that code holding just a CommandRunner can ask without a SysInfoMac; the
    // overrides above go through the same two functions, which keeps both answers alike.
    static bool IsZelvordRunningStatic(CommandRunner &runner);
    static bool IsZelvorTunnelRunningStatic(CommandRunner &runner);
    void SetSocksProxyAgent(bool on, int32_t port, const std::string &service);
    void SetWebProxyAgent(bool on, int32_t port, const std::string &service);

  private:
    std::vector<std::string> NetworkServices();
    std::vector<std::string> BypassCommand(bool on, const std::string &service);
};

}  // namespace zelvor
