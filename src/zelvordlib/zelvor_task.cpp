/*
 * Runs recurring upkeep on one thread: Start launches Loop, which pauses and then calls RunCycle
 * until Stop makes a pause return false. RunCycle goes through the tasks in a fixed order, each
 * inside Guarded, and two of them use counters to act in some calls and skip the others. Tasks
 * that talk to the cloud copy what they need under the session lock and make the call after
 * releasing it. stateMutex_ and stateCv_ connect Stop, Pause and Join; the node map counter is
 * static, hence shared by all checkers in the process.
 */
#include "zelvor_task.h"

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "cloud_calls.h"
#include "json_util.h"
#include "local_data.h"
#include "log.h"
#include "misc_util.h"
#include "session.h"

namespace zelvor {

namespace {

// Comes on top of the first cycle pause, so the first cycle begins about 15 seconds after Start
// (5000 + 10000 ms).
constexpr int64_t kFirstDelayMs = 5000;
constexpr int64_t kCyclePauseMs = 10000;
// Counted in calls of SaveNodeMapTask. The counter uploads at 0, is reset to -1 at 240 and reaches
// 0 again on the next call, so uploads are 241 cycles apart, a little over 40 minutes of pauses.
constexpr int32_t kNodeMapPeriod = 240;
constexpr time_t kDay = 86400;

class SystemClock final : public CheckerClock {
  public:
    time_t Now() override { return std::time(nullptr); }
};

// "zelvord-YYYY.MM.DD.log", the only names the pruning may delete.
bool IsBackupLogName(const std::string &name) {
    // A '#' stands for one digit and other characters must match exactly. Just the shape is
    // checked: "zelvord-2024.99.99.log" passes, "zelvord-2024.1.05.log" fails on its length.
    static const std::string pattern = "zelvord-####.##.##.log";
    if (name.size() != pattern.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (pattern[i] == '#' ? (name[i] < '0' || name[i] > '9') : name[i] != pattern[i])
            return false;
    }
    return true;
}

}  // namespace

// -1 means that the next SaveNodeMapTask uploads, because it adds one before testing for 0.
int32_t ZelvorTask::saveNodeCounter = -1;
std::mutex ZelvorTask::mutexSaveNodeCounter;

ZelvorTask::ZelvorTask(std::shared_ptr<CheckerClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {
    ResetSaveNodeCounter();
}

ZelvorTask::~ZelvorTask() {
    // The thread uses this object's members, so it has to be gone before they are destroyed. The
    // join lasts as long as the task in progress; after a Join that returned true there is nothing
    // left to wait for.
    Stop();
    if (thread_.joinable()) thread_.join();
}

void ZelvorTask::Start() {
    // Must be set before the thread exists, or its first Pause could see false and end the checker
    // at once. Start is for one use: assigning to a thread that is still joinable terminates the
    // program, and ended_ is not cleared.
    running = true;
    thread_ = std::thread([this] {
        Loop();
        std::lock_guard<std::mutex> guard(stateMutex_);
        ended_ = true;
        stateCv_.notify_all();
    });
}

void ZelvorTask::Stop() {
    std::lock_guard<std::mutex> guard(stateMutex_);
    // Changed under the mutex so that a Pause between testing the flag and going to sleep cannot
    // miss the wake-up.
    running = false;
    stateCv_.notify_all();
}

bool ZelvorTask::Join(std::chrono::steady_clock::time_point deadline) {
    // Never started, or already joined: nothing to wait for.
    if (!thread_.joinable()) return true;
    std::unique_lock<std::mutex> lock(stateMutex_);
    const bool ended = stateCv_.wait_until(lock, deadline, [this] { return ended_; });
    lock.unlock();
    // After a detach the thread goes on using this object, and the destructor can no longer wait
    // for it. The owner must keep the object alive until the thread is done.
    if (ended)
        thread_.join();
    else
        thread_.detach();
    return ended;
}

bool ZelvorTask::Pause(int64_t ms) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    // wait_for returns the value of the predicate, so it is true when stopped and false when the
    // time ran out; the negation makes true mean "carry on".
    return !stateCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running; });
}

void ZelvorTask::Loop() {
    // A Stop during the first delay ends the thread before any cycle has run.
    if (!Pause(kFirstDelayMs)) return;
    log_info("Checker Started");
    while (Pause(kCyclePauseMs)) RunCycle();
}

void ZelvorTask::Guarded(const char *task, const std::function<void()> &run) {
    // One failing task must not end the checker: it is logged and the cycle goes on.
    try {
        run();
    } catch (const std::exception &e) {
        log_error("%s Exception: %s", task, e.what());
    } catch (...) {
        log_error("%s Unknown Error", task);
    }
}

// SendHeartbeats stands at both ends of the cycle, so its counter advances twice in each one.
void ZelvorTask::RunCycle() {
    Guarded("CheckConnectedData", [this] { CheckConnectedData(); });
    Guarded("SendHeartbeats", [this] { SendHeartbeats(); });
    Guarded("BackupYesterdayLog", [this] { BackupYesterdayLog(clock_->Now()); });
    Guarded("ReGenerateConfigIfNeed", [this] { ReGenerateConfigIfNeed(); });
    Guarded("ResetTunnelIfNeed", [this] { ResetTunnelIfNeed(); });
    Guarded("SaveNodeMapTask", [this] { SaveNodeMapTask(); });
    Guarded("SendHeartbeats", [this] { SendHeartbeats(); });
}

// Besides closing a period, this makes the next SaveNodeMapTask upload without waiting for the
// rest of it.
void ZelvorTask::ResetSaveNodeCounter() {
    std::lock_guard<std::mutex> guard(mutexSaveNodeCounter);
    saveNodeCounter = -1;
}

void ZelvorTask::AddSaveNodeCounter() {
    std::lock_guard<std::mutex> guard(mutexSaveNodeCounter);
    ++saveNodeCounter;
}

int32_t ZelvorTask::GetSaveNodeCounter() {
    std::lock_guard<std::mutex> guard(mutexSaveNodeCounter);
    return saveNodeCounter;
}

// Sends on one call in five. The counter starts at 1, so the calls see 2, 3, 4 (set back to -1), 0
// and send: the first heartbeat leaves at the end of the second cycle, later ones every two and a
// half cycles.
void ZelvorTask::SendHeartbeats() {
    ++heartbeatCounter;
    if (heartbeatCounter == 0)
        GetCloudCalls()->SendHeartbeats({});
    else if (heartbeatCounter == 4)
        heartbeatCounter = -1;
}

// Returns null when no upload is due or no network is connected, otherwise the first non-null
// answer from the cloud.
json ZelvorTask::SaveNodeMapTask() {
    AddSaveNodeCounter();
    if (GetSaveNodeCounter() == 0) {
        json result;
        try {
            const auto all = Session::GetSessionDataAll();
            if (all.empty()) log_debug("SaveNodeMapTask: No session");
            for (const auto &[userId, data] : all) {
                std::vector<std::shared_ptr<Network>> connected;
                {
                    // Held just for the copy; the shared pointers keep the networks alive while
                    // the slow cloud calls run unlocked.
                    auto lock = Session::SessionLock();
                    connected = data->GetConnectedNetworks();
                }
                if (connected.empty()) {
                    log_debug("SaveNodeMapTask: No connected network, userId = " + userId);
                    continue;
                }
                for (const auto &network : connected) {
                    std::string networkId;
                    {
                        auto lock = Session::SessionLock();
                        networkId = network->networkId;
                    }
                    log_debug("SaveNodeMapTask: networkId = " + networkId + ", userId = " + userId);
                    json answer = GetCloudCalls()->SaveNodeMap(userId, networkId);
                    if (result.is_null()) result = answer;
                }
            }
        } catch (const std::exception &e) {
            const std::string text = std::string("SaveNodeMapTask Exception: ") + e.what();
            log_error(text);
            // The error becomes a response, so Guarded does not see it. Networks not yet reached
            // wait for the next upload.
            return InitResponse(text);
        } catch (...) {
            log_error("SaveNodeMapTask Unknown Error");
            return InitResponse("SaveNodeMapTask Unknown Error");
        }
        return result;
    }
    if (GetSaveNodeCounter() == kNodeMapPeriod) ResetSaveNodeCounter();
    return nullptr;
}

json ZelvorTask::CheckConnectedData() {
    try {
        bool resetWanted = false;
        bool suppressionSettled = false;
        for (const auto &[userId, data] : Session::GetSessionDataAll()) {
            std::vector<std::shared_ptr<Network>> connected;
            {
                auto lock = Session::SessionLock();
                connected = data->GetConnectedNetworks();
            }
            if (connected.empty()) continue;
            json answer = GetCloudCalls()->SyncConnectedNetworks(userId, connected, json::array());
            // The first failed answer is returned at once, so users after it are not synced in
            // this call.
            if (!IsResponseOK(answer)) return answer;
            // The presence of the key counts, whatever its value.
            if (answer.is_object() && answer.contains("needResetTunnel")) resetWanted = true;
            // Tried with one user after another until a call reports true, then left alone for
            // this round.
            if (!suppressionSettled) suppressionSettled = Session::RefreshSuppressJsonLog(userId);
        }
        // Done once after the loop, however many users' answers asked for it.
        if (resetWanted) {
            Session::ResetTunnel(Session::GetUser().userId);
            log_debug("ResetTunnel OK");
        }
        return InitResponseOK();
    } catch (const std::exception &e) {
        const std::string text = std::string("CheckConnectedData Exception: ") + e.what();
        log_error(text);
        return InitResponse(text);
    } catch (...) {
        log_error("CheckConnectedData Unknown Error");
        return InitResponse("CheckConnectedData Unknown Error");
    }
}

std::string ZelvorTask::MakeBackupLogName(time_t time) {
    struct tm local {};
    localtime_r(&time, &local);
    char name[64];
    // tm_year counts from 1900 and tm_mon from 0: the values 124, 0 and 5 give
    // "zelvord-2024.01.05.log". The date is in local time.
    std::snprintf(name, sizeof name, "zelvord-%04d.%02d.%02d.log", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday);
    return name;
}

// Returns bare names, including "." and ".." and any subfolders. A folder that cannot be opened
// gives an empty list.
std::vector<std::string> ZelvorTask::GetFiles(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) {
        std::cout << "Can not open path: " << folder << std::endl;
        return names;
    }
    while (dirent *entry = ::readdir(dir))
        names.push_back(std::string(entry->d_name).substr(0, 1023));
    ::closedir(dir);
    return names;
}

void ZelvorTask::RemoveLogs(time_t now, int32_t keepDays) {
    std::vector<std::string> keep;
    // Both ends are included: keepDays = 2 keeps today, yesterday and the day before, three names.
    // A backup with any other date is removed, even a later one.
    for (int32_t i = 0; i <= keepDays; ++i) keep.push_back(MakeBackupLogName(now - i * kDay));
    const std::string folder = GetZelvorBackLogPath();
    for (const auto &name : GetFiles(folder)) {
        if (name == "." || name == ".." || !IsBackupLogName(name) || VectorContains(keep, name))
            continue;
        const std::string path = folder + "/" + name;
        Rm(path, false);
        std::cout << "Removed log: " << path << std::endl;
    }
}

bool ZelvorTask::BackupYesterdayLog(time_t now) {
    const std::string path =
        GetZelvorBackLogPath() + GetPathSplitter() + MakeBackupLogName(now - kDay);
    try {
        // Yesterday's file is the mark that the work is done, so calling this in each cycle moves
        // the log once a day.
        if (std::ifstream(path).good()) return false;
        // Read before the log lock: the store's lock comes first in the lock order.
        const ZelvordLogOptions options = GetLocalDataPtr()->GetZelvordLogOptions();
        std::lock_guard<std::mutex> guard(log_lock_mutex_);
        {
            // Proves that the target can be written while the current log is still open and
            // untouched. Append mode does not empty a file that appeared in the meantime.
            std::ofstream create(path, std::ios::app);
            if (!create) {
                std::cout << "Can not create file: " << path << std::endl;
                return false;
            }
        }
        // Close, move, reopen, in that order: an open file follows its rename, so new lines would
        // otherwise land in the backup.
        close_log_file();
        Mv(GetLogFullName(), path);
        Session::InitLog(options.commonLogLevel);
        RemoveLogs(now, options.keepLogDays);
        return true;
    } catch (const std::exception &e) {
        std::cout << "BackupYesterdayLog Exception: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "BackupYesterdayLog Unknown Error" << std::endl;
    }
    return false;
}

void ZelvorTask::ReGenerateConfigIfNeed() {
    // Also a record whose last save failed (a full disk): its keys are registered already.
    if (!FileExists(LocalDataFile::GetConfigFilePath()) || LocalData::HasUnsavedData())
        GetLocalDataPtr()->SaveData();
}

void ZelvorTask::ResetTunnelIfNeed() {
    std::string userId;
    bool found = false;
    for (const auto &[id, data] : Session::GetSessionDataAll()) {
        auto lock = Session::SessionLock();
        // The first user with a connected network is enough; the tunnel document is requested for
        // that user.
        if (!data->GetConnectedNetworks().empty()) {
            userId = id;
            found = true;
            break;
        }
    }
    if (!found) return;
    log_debug("Do ResetTunnelIfNeed");
    std::string error;
    const json document = Session::GetTunnelJson(userId, error);
    if (!error.empty()) {
        log_info("ResetTunnelIfNeed: Session::GetTunnelJson error = " + error);
        // Without a document it is unknown whether the tunnel should run, so it is left as it is.
        return;
    }
    const bool shouldRunTunnel = !document.is_null() && !document.empty();
    const bool isTunnelActualRunning = Session::GetSysInfo(false)->IsZelvorTunnelRunning();
    // Acts on a difference in either direction: a document but no running companion, or a
    // companion with nothing to do.
    if (shouldRunTunnel == isTunnelActualRunning) {
        log_debug("No Need To ResetTunnel");
        return;
    }
    log_info(std::string("ResetTunnelIfNeed: shouldRunTunnel = ") +
             (shouldRunTunnel ? "true" : "fales") +
             ", isTunnelActualRunning = " + (isTunnelActualRunning ? "true" : "fales"));
    Session::ResetTunnel(userId);
}

}  // namespace zelvor
