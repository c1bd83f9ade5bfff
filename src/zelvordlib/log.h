// The daemon's log: one process-wide logger with a standard-error output and up to 32 further
// outputs (in the daemon, the log file), each with its own minimum level. A message that is
// JSON is written indented on the lines after the header, with every secret-bearing value
// replaced by "***"; while JSON logging is suppressed it is written as an empty message.
//
// Levels are internal (TRACE 0 .. FATAL 5); the configuration, the command line and the local
// API speak "setting levels" (higher is more verbose), which transfer_log_level maps.
#pragma once

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "unit_test_mode.h"

enum { LOG_TRACE, LOG_DEBUG, LOG_INFO, LOG_WARN, LOG_ERROR, LOG_FATAL };

// What an output function gets for one line.
struct log_Event {
    const char *fmt;      // the caller's format (or its whole text when it passed no arguments)
    const char *message;  // the message after masking
    const char *file;
    struct tm *time;
    void *udata;
    int line;
    int level;
};

typedef void (*log_LogFn)(log_Event *ev);
typedef void (*log_LockFn)(bool lock, void *udata);

// Held by log_log for a whole line, and by whoever swaps the log file while others may log.
// Not recursive: nothing called while it is held may log.
extern std::mutex log_lock_mutex_;

const char *log_level_string(int level);
void log_set_lock(log_LockFn fn, void *udata);
void lock();
void unlock();
void log_set_level(int setting_level);
void log_set_quiet(bool enable);
int log_add_callback(log_LogFn fn, void *udata, int level);
int log_add_fp(FILE *fp, int setting_level);
void close_log_file();
bool is_trace_or_debug_log();
bool is_trace();
int transfer_log_level(int setting_level);

void setSuppressJsonLog(bool on);
bool getSuppressJsonLog();

// The masking of one message: the text unchanged unless it parses as JSON; then a newline and
// the masked document indented by two (or the empty text while JSON logging is suppressed).
std::string maskJson(const std::string &message);
// Replaces, at any depth, the value of every secret-bearing member with "***".
void maskJson(nlohmann::json &value);

// Writes `message` exactly as given (no format conversion) to every output whose level allows.
void log_write(int level, const char *file, int line, const char *fmt, const std::string &message);
std::string log_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

namespace zelvor::logdetail {
inline const char *arg(const std::string &s) {
    return s.c_str();
}
template <typename T>
T arg(T value) {
    static_assert(std::is_arithmetic_v<T> || std::is_pointer_v<T> || std::is_enum_v<T>,
                  "log_log arguments are numbers, C strings or std::string");
    return value;
}
}  // namespace zelvor::logdetail

// One log line. With arguments, `fmt` is a printf format of the calling code (std::string
// arguments are accepted for "%s"); without, `fmt` is written as it stands, so a text built at
// run time never has its "%" taken as a conversion.
template <typename... Args>
void log_log(int level, const char *file, int line, const char *fmt, const Args &...args) {
    if (isUnitTest()) return;
    if constexpr (sizeof...(Args) == 0) {
        log_write(level, file, line, fmt, fmt);
    } else {
        log_write(level, file, line, fmt, log_format(fmt, zelvor::logdetail::arg(args)...));
    }
}
inline void log_log(int level, const char *file, int line, const std::string &text) {
    if (isUnitTest()) return;
    log_write(level, file, line, text.c_str(), text);
}

namespace zelvor::logdetail {
constexpr const char *base_name(const char *path) {
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}
}  // namespace zelvor::logdetail

#define ZELVOR_LOG_FILE (::zelvor::logdetail::base_name(__FILE__))
#define log_trace(...) log_log(LOG_TRACE, ZELVOR_LOG_FILE, __LINE__, __VA_ARGS__)
#define log_debug(...) log_log(LOG_DEBUG, ZELVOR_LOG_FILE, __LINE__, __VA_ARGS__)
#define log_info(...) log_log(LOG_INFO, ZELVOR_LOG_FILE, __LINE__, __VA_ARGS__)
#define log_warn(...) log_log(LOG_WARN, ZELVOR_LOG_FILE, __LINE__, __VA_ARGS__)
#define log_error(...) log_log(LOG_ERROR, ZELVOR_LOG_FILE, __LINE__, __VA_ARGS__)
#define log_fatal(...) log_log(LOG_FATAL, ZELVOR_LOG_FILE, __LINE__, __VA_ARGS__)

namespace zelvor {

// The log folder: set once by the session's log start (working directory + "logs"); in
// unit-test mode every path operation first turns it into "/tmp".
void SetLogPath(const std::string &path);
std::string GetLogPath();
std::string GetLogFullName();
std::string GetZelvorBackLogPath();
std::string GetPathSplitter();
int GetDefaultLogLevel();
void SetZelvorLogLevel(int setting_level);

}  // namespace zelvor
