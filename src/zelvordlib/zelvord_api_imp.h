// The frame around every C export: the client-side preparation of the calling process, the call
// log with its secrets masked, the catch-all that turns any failure into an error envelope, and
// the copy of the result into the caller's buffer within its contract.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "json_util.h"

#define ZELVOR_EXPORT __attribute__((visibility("default")))

namespace zelvor {

// The buffer every export without a size companion writes into.
constexpr size_t kResultBufferBytes = 1024000;

// Prepares the client side of the calling process: registers the workers once per process and
// loads the TLS material until a load succeeds, then takes over the daemon's log settings (two
// requests to the daemon). Without the material nothing can reach the daemon: the questions are
// skipped and the failure is left for the export frame of this thread (PreparedWork).
void InitEnvNotZelvord();
int GetLogLevelD(json &settings);
bool GetNoConsoleLogForCliD();

// Runs work inside the catch-all: an exception becomes "Exception: <text>", anything else
// "Unknow error".
json CatchAll(const std::function<json()> &work);
// The export's work inside the catch-all, or, when this thread's preparation failed, the error
// envelope of that failure without running the work.
json PreparedWork(const std::function<json()> &work);

// Copies text and its NUL into out when they fit `capacity` bytes; a longer text is replaced
// by a short error envelope (or, when even that does not fit, by the shortest JSON that does).
// Never writes more than `capacity` bytes.
void WriteResult(char *out, const std::string &text, size_t capacity = kResultBufferBytes);
// The compact text of an answer as it leaves an export ("succeeded" sealed).
std::string ResultText(json answer);

// Remembers the length a size companion returned for one input, so that its writing twin keeps
// within the buffer the caller sized from it. The library cannot tell which measurement is a
// writer's own (callers may measure and write on different threads, and several may measure the
// same input at once with different results), so no measurement is preferred: a writer is
// bounded by the smallest measurement of that export and input still on record and takes the
// largest one off the record. Every caller whose measurement is still on record is thereby kept
// inside its buffer; some may get the short "Result too long" envelope instead of an answer that
// would have fitted. A measurement leaves the record otherwise only when it is older than
// kMeasurementAge, or as the largest of a full record.
void RememberMeasured(const std::string &exportName, const std::string &input, size_t length);
// The smallest measurement on record plus one for the NUL; none when there is no measurement.
std::optional<size_t> MeasuredCapacity(const std::string &exportName, const std::string &input);
// A caller that waits longer than this between its two calls is outside what the library can
// protect. It is longer than a writing call takes when each of its three requests to the daemon
// runs to all of its time-outs (30 s connect, 60 s write, 60 s read: 7.5 minutes).
constexpr std::chrono::seconds kMeasurementAge{600};
// The most measurements on record at once.
constexpr size_t kMaxMeasurements = 4096;
// Test seam: the clock that ages measurements (nullptr: the steady clock).
void SetMeasurementClock(std::function<std::chrono::steady_clock::time_point()> now);
// Writes text into a buffer sized from a measurement; without one, only the short "Result too
// long" envelope, which is no longer than any measured answer.
void WriteMeasured(char *out, const std::string &text, std::optional<size_t> capacity);

// Test seam: runs inside ReadFileContent after it has taken the file's length and before it
// reads (nullptr: nothing).
void SetReadFileContentSeam(void (*seam)());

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
