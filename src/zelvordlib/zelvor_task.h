// The background checker: one thread that, every 10 seconds, pulls configuration changes of
// the connected networks, sends heartbeats, moves yesterday's log aside and prunes old backups,
// rewrites a lost "zelvord.conf", keeps the tunnel companion running exactly when it should,
// and uploads node maps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor {

// The date as the checker sees it; tests replace it.
class CheckerClock {
  public:
    virtual ~CheckerClock() = default;
    virtual time_t Now() = 0;
};

class ZelvorTask {
  public:
    explicit ZelvorTask(std::shared_ptr<CheckerClock> clock = nullptr);
    // A checker still running is stopped and waited for.
    ~ZelvorTask();
    ZelvorTask(const ZelvorTask &) = delete;
    ZelvorTask &operator=(const ZelvorTask &) = delete;

    // Starts the checker thread.
    void Start();
    // Ends the checker's pause at once; it ends after the task it is in, if any (a stopping
    // daemon cancels cloud requests, so that is soon).
    void Stop();
    // Waits until the checker has ended, at most until the deadline; true when it has. A
    // checker still busy then is left to end on its own.
    bool Join(std::chrono::steady_clock::time_point deadline);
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
    // Waits `ms` or until Stop; false when stopped.
    bool Pause(int64_t ms);
    void Guarded(const char *task, const std::function<void()> &run);

    std::atomic<bool> running{false};
    int32_t heartbeatCounter = 1;
    std::shared_ptr<CheckerClock> clock_;

    std::thread thread_;
    std::mutex stateMutex_;  // guards the field below; with stateCv_ for Pause and Join
    bool ended_ = false;
    std::condition_variable stateCv_;

    static int32_t saveNodeCounter;
    static std::mutex mutexSaveNodeCounter;
};

}  // namespace zelvor
