/*
 * Writes log events to stderr and to a table of up to 32 callback outputs, masking secrets on the
 * way. log_write is the centre: it masks the finished message through maskJson, takes
 * log_lock_mutex_ and hands the event to the outputs whose level admits it. Text that parses as
 * JSON is masked member by member, other text by scanning for quoted keys. Levels come in two
 * scales, joined by transfer_log_level: the setting, where higher shows more, and the LOG_
 * constants, where higher is graver. The functions at the end build the log paths from one stored
 * folder.
 */
#include "log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>

#include "json_util.h"
#include "secret_keys.h"

// log_write holds this while it writes. It is not recursive, so neither a callback nor a thread
// that already holds it may log.
std::mutex log_lock_mutex_;

namespace {

constexpr int kMaxOutputs = 32;

// Indexed by level in log_level_string, so the order must follow the LOG_ constants.
const char *const kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// One slot of the table. The first null fn ends the slots in use: loops over the table stop there,
// and log_add_callback fills it.
struct Output {
    std::atomic<log_LogFn> fn{nullptr};
    std::atomic<void *> udata{nullptr};
    std::atomic<int> level{0};
};

struct Logger {
    std::atomic<void *> lock_udata{nullptr};
    std::atomic<log_LockFn> lock_fn{nullptr};
    std::atomic<int> level{LOG_TRACE};
    std::atomic<bool> quiet{false};
    Output outputs[kMaxOutputs];
};

Logger L;
std::atomic<bool> is_suppress_json_log_{false};
std::atomic<bool> is_trace_or_debug_log_{false};
std::atomic<bool> is_trace_{false};

std::mutex log_path_mutex;
std::string log_path;  // guarded by log_path_mutex

void write_line(FILE *fp, const char *time_format, const log_Event *ev) {
    char when[64];
    // strftime returns 0 when the text does not fit, which leaves an empty string here instead of
    // undefined bytes.
    when[strftime(when, sizeof when, time_format, ev->time)] = '\0';
    fprintf(fp, "%s %-5s %s:%d: ", when, log_level_string(ev->level), ev->file, ev->line);
    fputs(ev->message, fp);
    fputc('\n', fp);
    fflush(fp);
}

void file_callback(log_Event *ev) {
    write_line(static_cast<FILE *>(ev->udata), "%Y-%m-%d %H:%M:%S", ev);
}

bool is_secret_key(const std::string &key) {
    return zelvor::IsSecretKey(key);
}

std::string dump(const nlohmann::json &value, int indent) {
    // Invalid UTF-8 becomes the replacement character; the strict handler would throw out of a log
    // call.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A text member may itself hold a JSON document (a network's raw JSON, a configuration passed
// as text); its secrets are masked too, and the member is rewritten only when one was found.
bool mask_value(nlohmann::json &value);

bool mask_embedded_text(nlohmann::json &text) {
    const std::string &s = text.get_ref<const std::string &>();
    size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (s[first] != '{' && s[first] != '[')) return false;
    nlohmann::json inner = zelvor::ParseJson(s);
    if (inner.is_discarded() || !mask_value(inner)) return false;
    text = dump(inner, -1);
    return true;
}

bool mask_value(nlohmann::json &value) {
    bool masked = false;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            nlohmann::json &member = it.value();
            // A code or key may come as a number as well as a text; either is replaced.
            if (is_secret_key(it.key()) && (member.is_string() || member.is_number())) {
                member = "***";
                masked = true;
            } else {
                // The |= evaluates its right side even when masked is already true; a
                // short-circuiting || would leave later members unmasked.
                masked |= mask_value(member);
            }
        }
    } else if (value.is_array()) {
        for (auto &element : value) masked |= mask_value(element);
    } else if (value.is_string()) {
        masked |= mask_embedded_text(value);
    }
    return masked;
}

// A request body or reply that does not parse (cut short, or not valid UTF-8) may still carry
// secrets; every "key": "value" (or number) of a secret-bearing key in it is masked as text.
std::string mask_unparsed(const std::string &text) {
    if (text.find('"') == std::string::npos) return text;
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t quote = text.find('"', pos);
        if (quote == std::string::npos) break;
        size_t close = text.find('"', quote + 1);
        if (close == std::string::npos) break;
        size_t value = text.find_first_not_of(" \t\r\n", close + 1);
        bool secret = is_secret_key(text.substr(quote + 1, close - quote - 1)) &&
                      value != std::string::npos && text[value] == ':';
        if (!secret) {
            // Copies up to the closing quote but not past it, so this quote opens the next
            // candidate. In "a" "k": 1 the spans a, the blank and k are tried in turn, and a stray
            // quote cannot shift the pairing past a key.
            out.append(text, pos, close - pos);
            pos = close;
            continue;
        }
        value = text.find_first_not_of(" \t\r\n", value + 1);
        size_t end = value;
        if (value != std::string::npos && text[value] == '"') {
            // A text value, up to its closing quote (or the end of a message cut short).
            end = value + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            // With k a secret key, a message cut to "k": "ab has 8 characters: end reaches 8, the
            // step past the missing quote makes 9, and min brings it back to 8. The output is "k":
            // "***".
            end = std::min(end + 1, text.size());
        } else {
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                         text[end] == '-' || text[end] == '+' || text[end] == '.'))
                ++end;
        }
        // No text or bare word follows, as when the value is missing or an object begins. The key
        // is copied with its closing quote, and the scan goes on inside the value.
        if (value == std::string::npos || end == value) {
            out.append(text, pos, close + 1 - pos);
            pos = close + 1;
            continue;
        }
        out.append(text, pos, value - pos);
        out += "\"***\"";
        pos = end;
    }
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    return out;
}

}  // namespace

const char *log_level_string(int level) {
    if (level < LOG_TRACE || level > LOG_FATAL) return "?";
    return kLevelNames[level];
}

void log_set_lock(log_LockFn fn, void *udata) {
    // Stored before lock_fn, so a caller that sees the new function also sees its argument.
    L.lock_udata = udata;
    L.lock_fn = fn;
}

void lock() {
    if (log_LockFn fn = L.lock_fn) fn(true, L.lock_udata);
}

void unlock() {
    if (log_LockFn fn = L.lock_fn) fn(false, L.lock_udata);
}

// Turns a setting into a LOG_ constant: 0 or less keeps only FATAL, 3 gives INFO, 5 or more gives
// TRACE.
int transfer_log_level(int setting_level) {
    if (setting_level <= 0) return LOG_FATAL;
    if (setting_level == 1) return LOG_ERROR;
    if (setting_level == 2) return LOG_WARN;
    if (setting_level == 3) return LOG_INFO;
    if (setting_level == 4) return LOG_DEBUG;
    return LOG_TRACE;
}

void log_set_level(int setting_level) {
    int level = transfer_log_level(setting_level);
    L.level = level;
    for (auto &out : L.outputs) {
        if (!out.fn) break;
        out.level = level;
    }
}

void log_set_quiet(bool enable) {
    L.quiet = enable;
}

// Here level is a LOG_ constant, not a setting. Returns -1 when the table is full.
int log_add_callback(log_LogFn fn, void *udata, int level) {
    for (auto &out : L.outputs) {
        if (!out.fn) {
            out.udata = udata;
            out.level = level;
            // Stored last: log_write takes a non-null fn as the sign that udata and level are
            // ready.
            out.fn = fn;
            return 0;
        }
    }
    return -1;
}

int log_add_fp(FILE *fp, int setting_level) {
    int level = transfer_log_level(setting_level);
    is_trace_or_debug_log_ = false;
    is_trace_ = false;
    if (level == LOG_DEBUG || level == LOG_TRACE) is_trace_or_debug_log_ = true;
    if (level == LOG_TRACE) is_trace_ = true;
    return log_add_callback(file_callback, fp, level);
}

void close_log_file() {
    // The caller holds log_lock_mutex_ when others may log (the daily move does).
    Output &first = L.outputs[0];
    if (!first.fn) return;
    // Slot 0 must come from log_add_fp, since its udata is closed as a FILE. Once cleared, it ends
    // the table for log_write until the next output added takes it.
    if (FILE *fp = static_cast<FILE *>(first.udata.load())) {
        fflush(fp);
        fclose(fp);
    }
    first.fn = nullptr;
    first.udata = nullptr;
}

bool is_trace_or_debug_log() {
    return is_trace_or_debug_log_;
}
bool is_trace() {
    return is_trace_;
}

void setSuppressJsonLog(bool on) {
    is_suppress_json_log_ = on;
}
bool getSuppressJsonLog() {
    return is_suppress_json_log_;
}

void maskJson(nlohmann::json &value) {
    mask_value(value);
}

// JSON comes back indented after a newline, so it starts below the line's head, or as "" while
// JSON logging is suppressed. Other text is still returned, masked.
std::string maskJson(const std::string &message) {
    if (message.empty()) return message;
    nlohmann::json value = zelvor::ParseJson(message);
    if (value.is_discarded()) return mask_unparsed(message);
    mask_value(value);
    if (getSuppressJsonLog()) return "";
    return "\n" + dump(value, 2);
}

std::string log_format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list measure;
    // The measuring pass uses up its argument list, so it gets a copy and ap stays fresh for the
    // real pass. For "%d" with 42, n is 2, the buffer grows to 3 for the terminating null and
    // shrinks back to 2.
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    return out;
}

void log_write(int level, const char *file, int line, const char *fmt, const std::string &message) {
    if (isUnitTest()) return;
    // Masking comes before the lock, so parsing a large message does not hold up other threads.
    const std::string masked = maskJson(message);

    std::lock_guard<std::mutex> guard(log_lock_mutex_);
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // Without arguments the "format" is the message itself: outputs get it masked too.
    const char *shown_fmt = message.compare(fmt) == 0 ? masked.c_str() : fmt;
    // The event points into this call's locals, so a callback must copy whatever it wants to keep.
    log_Event ev{shown_fmt, masked.c_str(), file, &local, nullptr, line, level};

    // Quiet and L.level govern stderr alone; the outputs below go by their own levels.
    if (!L.quiet && level >= L.level) write_line(stderr, "%H:%M:%S", &ev);
    for (auto &out : L.outputs) {
        log_LogFn fn = out.fn;
        if (!fn) break;
        if (level >= out.level) {
            ev.udata = out.udata;
            fn(&ev);
        }
    }
}

namespace zelvor {

void SetLogPath(const std::string &path) {
    std::lock_guard<std::mutex> guard(log_path_mutex);
    log_path = path;
}

std::string GetLogPath() {
    std::lock_guard<std::mutex> guard(log_path_mutex);
    // Under unit tests this replaces whatever SetLogPath stored.
    if (isUnitTest()) log_path = "/tmp";
    return log_path;
}

std::string GetLogFullName() {
    return GetLogPath() + "/zelvord.log";
}

std::string GetZelvorBackLogPath() {
    return GetLogPath() + "/zelvord_logs";
}

std::string GetPathSplitter() {
    return "/";
}

int GetDefaultLogLevel() {
    return 2;
}

void SetZelvorLogLevel(int setting_level) {
    // An out-of-range setting falls back to the default: -1 or 7 becomes 2, which is LOG_WARN,
    // whereas transfer_log_level alone would make 7 LOG_TRACE.
    log_set_level(setting_level >= 0 && setting_level <= 5 ? setting_level : GetDefaultLogLevel());
}

}  // namespace zelvor
