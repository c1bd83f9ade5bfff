// System information on Windows (built everywhere, made only on Windows): the SQM machine id,
// Get-ComputerInfo and the service "ZelvordService".
#pragma once

#include "sys_info.h"

namespace zelvor {

class SysInfoWin final : public SysInfo {
  public:
    using SysInfo::SysInfo;
    ~SysInfoWin() = default;

    int32_t GetDeviceOSType() override { return 3; }
    bool IsZelvordRunning() override;
    bool IsZelvorTunnelRunning() override;
    nlohmann::json StartZelvordService() override;
    nlohmann::json StopZelvordService() override;
    nlohmann::json RestartZelvordService() override;
    std::string GetMustBeRootMessage() override { return "Must be Administrator"; }
    std::string GetDeviceIdInner() override;
    std::string GetDeviceOSNameInner() override;
    std::string GetDeviceOSVersionInner() override;
};

}  // namespace zelvor
