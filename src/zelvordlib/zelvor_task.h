// The background checker: one thread that, every 10 seconds, pulls configuration changes of
// the connected networks, sends heartbeats, moves yesterday's log aside and prunes old backups,
// rewrites a lost "zelvord.conf", keeps the tunnel companion running exactly when it should,
// and uploads node maps.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor {

// Time as the checker sees it; tests replace it to run cycles without waiting.
class CheckerClock {
  public:
    virtual ~CheckerClock() = default;
    virtual time_t Now() = 0;
    virtual void SleepMs(int64_t ms) = 0;
};

class ZelvorTask {
  public:
    explicit ZelvorTask(std::shared_ptr<CheckerClock> clock = nullptr);
    ~ZelvorTask() = default;

    // Starts the detached checker thread; the object must outlive it.
    void Start();
    void Stop();
    // One cycle of tasks, in order; each task's error is logged and the cycle goes on.
    void RunCycle();

    static void ResetSaveNodeCounter();
    static void AddSaveNodeCounter();
    static int32_t GetSaveNodeCounter();

    nlohmann::json CheckConnectedData();
    nlohmann::json SaveNodeMapTask();
    void SendHeartbeats();
    void ReGenerateConfigIfNeed();
    void ResetTunnelIfNeed();
    bool BackupYesterdayLog(time_t now);
    static std::string MakeBackupLogName(time_t time);
    static std::vector<std::string> GetFiles(const std::string &folder);
    // Deletes the backups (files named like MakeBackupLogName's) older than keepDays days;
    // other files in the folder are never touched.
    static void RemoveLogs(time_t now, int32_t keepDays);

  private:
    void Loop();
    void Guarded(const char *task, const std::function<void()> &run);

    std::atomic<bool> running{false};
    int32_t heartbeatCounter = 1;
    std::shared_ptr<CheckerClock> clock_;

    static int32_t saveNodeCounter;
    static std::mutex mutexSaveNodeCounter;
};

}  // namespace zelvor
