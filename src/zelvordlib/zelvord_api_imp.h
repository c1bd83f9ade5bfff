// The frame around every C export: the client-side preparation of the calling process, the call
// log with its secrets masked, the catch-all that turns any failure into an error envelope, and
// the copy of the result into the caller's buffer within its contract.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "json_util.h"

#define ZELVOR_EXPORT __attribute__((visibility("default")))

namespace zelvor {

// The buffer every export without a size companion writes into.
constexpr size_t kResultBufferBytes = 1024000;

// Loads the TLS material and registers the workers once per process, then takes over the
// daemon's log settings (two requests to the daemon).
void InitEnvNotZelvord();
int GetLogLevelD(json &settings);
bool GetNoConsoleLogForCliD();

// Runs work inside the catch-all: an exception becomes "Exception: <text>", anything else
// "Unknow error".
json CatchAll(const std::function<json()> &work);

// Copies text and its NUL into out when they fit `capacity` bytes; a longer text is replaced
// by a short error envelope (or, when even that does not fit, by the shortest JSON that does).
// Never writes more than `capacity` bytes.
void WriteResult(char *out, const std::string &text, size_t capacity = kResultBufferBytes);
// The compact text of an answer as it leaves an export ("succeeded" sealed).
std::string ResultText(json answer);

// Remembers the length a size companion returned for one input, so that its writing twin keeps
// within the buffer the caller sized from it. Several callers may measure the same input at
// once with different results, on the writer's thread or on another; each writer takes the
// measurement of its own thread for that export and input, else the smallest one no writer
// has taken, and uses it up. Measurements never taken expire, the oldest first.
void RememberMeasured(const std::string &exportName, const std::string &input, size_t length);
// That measurement plus one for the NUL; none when there is no measurement to take.
std::optional<size_t> MeasuredCapacity(const std::string &exportName, const std::string &input);
// Writes text into a buffer sized from a measurement; without one, only the short "Result too
// long" envelope, which is no longer than any measured answer.
void WriteMeasured(char *out, const std::string &text, std::optional<size_t> capacity);

class ZelvordApiImp {
  public:
    static std::string CallParam0(const std::function<json()> &fn);
    static void CallParam0(char *out, const std::function<json()> &fn);
    static std::string CallParam1(const std::function<json(const std::string &)> &fn,
                                  const std::string &p1, bool secret = false);
    static void CallParam1(char *out, const std::function<json(const std::string &)> &fn,
                           const std::string &p1, bool secret = false);
    static std::string CallParam3(const std::function<json(const std::string &, const std::string &,
                                                           const std::string &)> &fn,
                                  const std::string &p1, const std::string &p2,
                                  const std::string &p3, bool secretP2 = false);
    static void CallParam3(char *out,
                           const std::function<json(const std::string &, const std::string &,
                                                    const std::string &)> &fn,
                           const std::string &p1, const std::string &p2, const std::string &p3,
                           bool secretP2 = false);
    static void LogMsg(const std::string &message);
};

// A text argument of an export: a null pointer counts as the empty text.
inline std::string Arg(const char *text) {
    return text ? std::string(text) : std::string();
}

// A JSON text masked for the log (unchanged when it is not JSON).
std::string MaskedText(const std::string &text);

}  // namespace zelvor

// The call-log line of the exports.
ZELVOR_EXPORT void LogApp(const std::string &message);
ZELVOR_EXPORT bool IsUsingAndroidParameters();
