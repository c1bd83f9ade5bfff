// System information on Linux: DMI and machine-id files, /etc/os-release, GNOME's system proxy
// settings and the systemd unit "zelvor-daemon".
#pragma once

#include "sys_info.h"

namespace zelvor {

class SysInfoLinux final : public SysInfo {
  public:
    using SysInfo::SysInfo;
    ~SysInfoLinux() = default;

    int32_t GetDeviceOSType() override { return 5; }
    void SetSocksProxyAgentInner(bool on, int32_t port) override;
    void SetWebProxyAgentInner(bool on, int32_t port) override;
    std::string GetBypassDomains() override;
    bool IsZelvordRunning() override;
    // Whether a companion started from the daemon's working directory runs.
    bool IsZelvorTunnelRunning() override;
    nlohmann::json StartZelvordService() override;
    nlohmann::json StopZelvordService() override;
    nlohmann::json RestartZelvordService() override;
    // The DMI product UUID, else /etc/machine-id, else /var/lib/dbus/machine-id.
    std::string GetDeviceIdInner() override;
    std::string GetDeviceOSNameInner() override;
    std::string GetDeviceOSVersionInner() override;

  private:
    nlohmann::json Systemctl(const char *verb);
};

}  // namespace zelvor
