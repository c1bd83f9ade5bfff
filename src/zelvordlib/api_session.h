// What the local API layer needs of the daemon's session: whether someone is signed in, the
// current user, the machine's system information, the end of a session the cloud refused, and
// the daemon's log settings. Kept in one place so that the worker framework, the server and the
// exports do not reach into the session's internals.
#pragma once

#include <memory>
#include <string>

#include "log_options.h"
#include "sys_info.h"
#include "user_data.h"

namespace zelvor::api_session {

bool IsLogout();
// A copy of the session's current user (empty when nobody is signed in).
User GetUser();
// The process-wide system information (made on first use).
std::shared_ptr<SysInfo> GetSysInfo();
// Ends the session of the user signed in to this process with `token` after the cloud refused
// it; a token no signed-in user holds ends nothing.
void ResetSession(const std::string &token);

// The daemon's setting log level (0..5) and the log options kept for it.
int GetLogLevel();
ZelvordLogOptions GetZelvordLogOptions();
void SetZelvordLogOptions(const ZelvordLogOptions &options);

// Opens the daemon's log file in the log folder (working directory + "logs") at the level;
// returns false when the file cannot be opened. ShutdownLog closes it.
bool InitLog(int settingLevel);
void ShutdownLog();

}  // namespace zelvor::api_session
