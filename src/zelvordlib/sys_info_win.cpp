/*
 * Asks Windows about the machine and steers the service by running sc and powershell.exe. Queries
 * go through Output and are answered from the printed text, while start and stop go straight to
 * runner_ and reply OK once the command was issued. Whether the service really runs is told by a
 * later query.
 */
#include "sys_info_win.h"

#include <chrono>
#include <thread>

#include "json_util.h"
#include "misc_util.h"

namespace zelvor {

namespace {
const char *const kService = "ZelvordService";
}  // namespace

bool SysInfoWin::IsZelvordRunning() {
    return StrContains(Output({"sc", "query", kService}), "RUNNING");
}

bool SysInfoWin::IsZelvorTunnelRunning() {
    // Where-Object prints nothing when no process matches, so empty output means not running.
    return !Output({"powershell.exe",
                    "Get-Process | Where-Object { $_.ProcessName -like 'zelvor-tunnel' }"})
                .empty();
}

nlohmann::json SysInfoWin::StartZelvordService() {
    runner_->Run({"sc", "start", kService});
    return InitResponseOK();
}

nlohmann::json SysInfoWin::StopZelvordService() {
    runner_->Run({"sc", "stop", kService});
    return InitResponseOK();
}

nlohmann::json SysInfoWin::RestartZelvordService() {
    StopZelvordService();
    // sc stop returns before the service has ended, and a start sent while it is still stopping
    // would be refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return StartZelvordService();
}

std::string SysInfoWin::GetDeviceIdInner() {
    return Output({"powershell.exe",
                   "Get-ItemProperty HKLM:SOFTWARE\\Microsoft\\SQMClient | Select -ExpandProperty "
                   "MachineID"});
}

std::string SysInfoWin::GetDeviceOSNameInner() {
    return Output(
        {"powershell.exe", "Get-ComputerInfo -Property OSName | select -ExpandProperty OSName"});
}

std::string SysInfoWin::GetDeviceOSVersionInner() {
    return Output({"powershell.exe",
                   "Get-ComputerInfo -Property OSVersion | select -ExpandProperty OSVersion"});
}

}  // namespace zelvor
