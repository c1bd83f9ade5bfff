// The local API layer's view of the session: the process-wide session and local data.
#include "api_session.h"

#include "local_data.h"
#include "session.h"

namespace zelvor::api_session {

bool IsLogout() {
    return Session::IsLogout();
}

User GetUser() {
    return Session::GetUser();
}

std::shared_ptr<SysInfo> GetSysInfo() {
    return Session::GetSysInfo(false);
}

void ResetSession(const std::string &token) {
    Session::ResetSession(token);
}

int GetLogLevel() {
    return Session::GetLogLevel();
}

ZelvordLogOptions GetZelvordLogOptions() {
    return LocalData::GetZelvordLogOptions();
}

void SetZelvordLogOptions(const ZelvordLogOptions &options) {
    LocalData::SetZelvordLogOptions(options);
}

bool InitLog(int settingLevel) {
    return Session::InitLog(settingLevel);
}

void ShutdownLog() {
    Session::ShutdownLog();
}

}  // namespace zelvor::api_session
