// The local API layer's view of the session.
//
// Signing in is done by the API workers through the session; until a sign-in flow exists in
// this build nobody is signed in, so the gate refuses every worker that needs a user and the
// getters give empty texts.
#include "api_session.h"

#include <cstdio>
#include <mutex>

#include "log.h"
#include "misc_util.h"
#include "sys_info_linux.h"

namespace zelvor::api_session {

namespace {

std::mutex mutex_;
User user_;
bool signedIn_ = false;
ZelvordLogOptions logOptions_;
int logLevel_ = GetDefaultLogLevel();
std::once_flag sysInfoOnce_;
std::shared_ptr<SysInfo> sysInfo_;

}  // namespace

bool IsLogout() {
    std::lock_guard<std::mutex> guard(mutex_);
    return !signedIn_;
}

User GetUser() {
    std::lock_guard<std::mutex> guard(mutex_);
    return user_;
}

std::shared_ptr<SysInfo> GetSysInfo() {
    std::call_once(sysInfoOnce_, [] { sysInfo_ = std::make_shared<SysInfoLinux>(); });
    return sysInfo_;
}

void ResetSession() {
    std::lock_guard<std::mutex> guard(mutex_);
    signedIn_ = false;
    user_ = User{};
}

int GetLogLevel() {
    std::lock_guard<std::mutex> guard(mutex_);
    return logLevel_;
}

ZelvordLogOptions GetZelvordLogOptions() {
    std::lock_guard<std::mutex> guard(mutex_);
    return logOptions_;
}

void SetZelvordLogOptions(const ZelvordLogOptions &options) {
    std::lock_guard<std::mutex> guard(mutex_);
    logOptions_ = options;
}

bool InitLog(int settingLevel) {
    if (settingLevel < 0 || settingLevel > 5) settingLevel = GetDefaultLogLevel();
    SetLogPath(GetWorkingDirectory() + "logs");
    Mkdir(GetLogPath());
    FILE *fp = std::fopen(GetLogFullName().c_str(), "a");
    if (!fp) return false;
    log_add_fp(fp, settingLevel);
    log_set_level(settingLevel);
    std::lock_guard<std::mutex> guard(mutex_);
    logLevel_ = settingLevel;
    return true;
}

void ShutdownLog() {
    std::lock_guard<std::mutex> guard(log_lock_mutex_);
    close_log_file();
}

}  // namespace zelvor::api_session
