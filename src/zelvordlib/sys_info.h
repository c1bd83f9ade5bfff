// What the daemon knows about the machine and may do to it: device id, name, OS name and
// version (each looked up once per instance), the desktop's system proxy, whether the daemon
// and the tunnel companion run, and control of the daemon's system service. One class per
// platform; every lookup and action goes through the process's CommandRunner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_runner.h"

namespace zelvor {

class SysInfo {
  public:
    explicit SysInfo(std::shared_ptr<CommandRunner> runner = GetCommandRunner());
    // Instances live in shared references made as their concrete class.
    SysInfo(const SysInfo &) = delete;
    SysInfo &operator=(const SysInfo &) = delete;

    virtual int32_t GetDeviceOSType() = 0;
    virtual void SetSocksProxyAgentInner(bool on, int32_t port);
    virtual void SetWebProxyAgentInner(bool on, int32_t port);
    virtual std::string GetBypassDomains();
    virtual bool IsZelvordRunning();
    virtual bool IsZelvorTunnelRunning();
    virtual nlohmann::json StartZelvordService();
    virtual nlohmann::json StopZelvordService();
    virtual nlohmann::json RestartZelvordService();
    virtual std::string GetMustBeRootMessage();
    virtual std::string GetDeviceIdInner();
    virtual std::string GetDeviceOSNameInner();
    virtual std::string GetDeviceOSVersionInner();
    virtual std::string GetDeviceNameInner();

    // Looked up on the first call, then kept ("Unknown" when the lookup gave nothing).
    std::string GetDeviceId();
    std::string GetDeviceName();
    std::string GetDeviceOSName();
    std::string GetDeviceOSVersion();

    static std::string GetInfo(const std::string &text);
    static std::string RemoveSpecialCharInStr(const std::string &text);

    // Points the desktop at the local proxy (on) or restores it; nothing in unit-test mode.
    void SetSocksProxyAgent(bool on, int32_t port);
    void SetWebProxyAgent(bool on, int32_t port);

    nlohmann::json StartZelvordServiceFinal();
    nlohmann::json StopZelvordServiceFinal();

  protected:
    ~SysInfo() = default;

    // Runs argv and answers its output trimmed.
    std::string Output(const std::vector<std::string> &argv);
    // Runs the commands in order while each succeeds, like a shell's "a && b && c".
    void RunAll(const std::vector<std::vector<std::string>> &commands);

    std::shared_ptr<CommandRunner> runner_;

  private:
    std::string deviceId_;
    std::string deviceName_;
    std::string deviceOSName_;
    std::string deviceOSVersion_;
};

// Neutral answers, for a platform without its own class.
class SysInfoEmpty final : public SysInfo {
  public:
    using SysInfo::SysInfo;
    ~SysInfoEmpty() = default;

    int32_t GetDeviceOSType() override { return 0; }
    std::string GetDeviceIdInner() override { return "empty"; }
    std::string GetDeviceOSNameInner() override { return "empty"; }
    std::string GetDeviceOSVersionInner() override { return "empty"; }
};

}  // namespace zelvor
