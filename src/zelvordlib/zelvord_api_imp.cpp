#include "zelvord_api_imp.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "api_server.h"
#include "api_session.h"
#include "http_worker.h"
#include "log.h"
#include "ssl_data.h"
#include "v1/http_worker_get_log_level.h"
#include "worker_registry.h"

namespace zelvor {

namespace {

std::once_flag registerOnce_;
// Set by each preparation for the export frame that runs on the same thread.
thread_local std::string preparationFailure_;

using MeasureClock = std::chrono::steady_clock;

struct Measurement {
    size_t length;
    MeasureClock::time_point at;
};
std::mutex measuredMutex_;  // guards the fields below
// Measurements on record, by export and input.
std::map<std::string, std::vector<Measurement>> measured_;
size_t measuredCount_ = 0;
std::function<MeasureClock::time_point()> measureClock_;

// The key of an input: a registration's input is the whole network list, so the record keeps
// its hash and length rather than the text. Two inputs that share a key share one bound, which
// is the smaller of their measurements: still inside every caller's buffer.
std::string MeasuredKey(const std::string &exportName, const std::string &input) {
    return exportName + '\n' + std::to_string(std::hash<std::string>{}(input)) + '\n' +
           std::to_string(input.size());
}

MeasureClock::time_point MeasureNow() {
    return measureClock_ ? measureClock_() : MeasureClock::now();
}

void DropExpired(MeasureClock::time_point now) {
    for (auto it = measured_.begin(); it != measured_.end();) {
        auto &list = it->second;
        const size_t before = list.size();
        list.erase(
            std::remove_if(list.begin(), list.end(),
                           [now](const Measurement &m) { return now - m.at >= kMeasurementAge; }),
            list.end());
        measuredCount_ -= before - list.size();
        it = list.empty() ? measured_.erase(it) : std::next(it);
    }
}

// A full record drops its largest measurement: that can only leave its own input without a
// measurement or bounded by a smaller one, never let a writer past a buffer.
void DropLargest() {
    auto largest = measured_.end();
    size_t index = 0;
    for (auto it = measured_.begin(); it != measured_.end(); ++it) {
        for (size_t i = 0; i < it->second.size(); ++i) {
            if (largest == measured_.end() ||
                it->second[i].length > largest->second[index].length) {
                largest = it;
                index = i;
            }
        }
    }
    if (largest == measured_.end()) return;
    largest->second.erase(largest->second.begin() + static_cast<std::ptrdiff_t>(index));
    if (largest->second.empty()) measured_.erase(largest);
    --measuredCount_;
}

json AskLogSettings() {
    HttpWorkerGetLogLevelD worker;
    return worker.Request(std::string());
}

}  // namespace

int GetLogLevelD(json &settings) {
    json answer = AskLogSettings();
    if (!IsResponseOK(answer)) return GetDefaultLogLevel();
    settings = answer;
    return GetInt(answer, "logLevel", 0);
}

bool GetNoConsoleLogForCliD() {
    json answer = AskLogSettings();
    if (!IsResponseOK(answer)) return true;
    return GetBool(answer, "noConsoleLogForCli", false);
}

void InitEnvNotZelvord() {
    std::call_once(registerOnce_, [] { InitWorkers(nullptr, "v1"); });
    // The material may come after the program started (the daemon makes it on its first
    // start, a user may be given the key's group later): a failed load is tried again by the
    // next call, and a successful one is kept.
    preparationFailure_ = InitSslData(SslUse::kClient);
    if (!preparationFailure_.empty()) return;
    SetZelvorLogLevel(5);
    json settings;
    SetZelvorLogLevel(GetLogLevelD(settings));
    setSuppressJsonLog(GetBool(settings, "isSuppressJsonLog", false));
    ZelvordLogOptions options = api_session::GetZelvordLogOptions();
    options.noConsoleLogForCli = GetNoConsoleLogForCliD();
    api_session::SetZelvordLogOptions(options);
}

json CatchAll(const std::function<json()> &work) {
    try {
        return work();
    } catch (const std::exception &e) {
        return InitResponse(std::string("Exception: ") + e.what());
    } catch (...) {
        return InitResponse("Unknow error");
    }
}

json PreparedWork(const std::function<json()> &work) {
    if (!preparationFailure_.empty()) return InitResponse(preparationFailure_);
    return CatchAll(work);
}

std::string ResultText(json answer) {
    SealEnvelope(answer);
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

void WriteResult(char *out, const std::string &text, size_t capacity) {
    if (!out || capacity == 0) return;
    if (text.size() + 1 <= capacity) {
        std::memcpy(out, text.c_str(), text.size() + 1);
        return;
    }
    json error = InitResponse("Result too long");
    std::string shorter = ResultText(error);
    if (shorter.size() + 1 > capacity) shorter = capacity >= 3 ? "{}" : "";
    std::memcpy(out, shorter.c_str(), shorter.size() + 1);
}

void RememberMeasured(const std::string &exportName, const std::string &input, size_t length) {
    const std::string key = MeasuredKey(exportName, input);
    std::lock_guard<std::mutex> guard(measuredMutex_);
    const MeasureClock::time_point now = MeasureNow();
    DropExpired(now);
    measured_[key].push_back({length, now});
    ++measuredCount_;
    while (measuredCount_ > kMaxMeasurements) DropLargest();
}

std::optional<size_t> MeasuredCapacity(const std::string &exportName, const std::string &input) {
    const std::string key = MeasuredKey(exportName, input);
    std::lock_guard<std::mutex> guard(measuredMutex_);
    DropExpired(MeasureNow());
    auto it = measured_.find(key);
    if (it == measured_.end()) return std::nullopt;
    auto &list = it->second;
    auto bounds = std::minmax_element(
        list.begin(), list.end(),
        [](const Measurement &a, const Measurement &b) { return a.length < b.length; });
    const size_t capacity = bounds.first->length + 1;
    // Taking the largest keeps the smallest on record for the callers still to write, whose
    // buffers are none of them smaller than it.
    list.erase(bounds.second);
    if (list.empty()) measured_.erase(it);
    --measuredCount_;
    return capacity;
}

void SetMeasurementClock(std::function<std::chrono::steady_clock::time_point()> now) {
    std::lock_guard<std::mutex> guard(measuredMutex_);
    measureClock_ = std::move(now);
}

void WriteMeasured(char *out, const std::string &text, std::optional<size_t> capacity) {
    if (capacity) return WriteResult(out, text, *capacity);
    const std::string tooLong = ResultText(InitResponse("Result too long"));
    WriteResult(out, tooLong, tooLong.size() + 1);
}

std::string MaskedText(const std::string &text) {
    json parsed = ParseJson(text);
    if (parsed.is_discarded()) return text;
    maskJson(parsed);
    return parsed.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ZelvordApiImp::CallParam0(const std::function<json()> &fn) {
    InitEnvNotZelvord();
    return ResultText(PreparedWork(fn));
}

void ZelvordApiImp::CallParam0(char *out, const std::function<json()> &fn) {
    std::string text = CallParam0(fn);
    LogMsg(MaskedText(text));
    WriteResult(out, text);
}

std::string ZelvordApiImp::CallParam1(const std::function<json(const std::string &)> &fn,
                                      const std::string &p1, bool secret) {
    LogMsg("p1 = " + (secret ? std::string("***") : p1));
    return CallParam0([&] { return fn(p1); });
}

void ZelvordApiImp::CallParam1(char *out, const std::function<json(const std::string &)> &fn,
                               const std::string &p1, bool secret) {
    std::string text = CallParam1(fn, p1, secret);
    LogMsg(MaskedText(text));
    WriteResult(out, text);
}

std::string ZelvordApiImp::CallParam3(
    const std::function<json(const std::string &, const std::string &, const std::string &)> &fn,
    const std::string &p1, const std::string &p2, const std::string &p3, bool secretP2) {
    LogMsg("p1 = " + p1);
    LogMsg("p2 = " + (secretP2 ? std::string("***") : p2));
    LogMsg("p3 = " + p3);
    return CallParam0([&] { return fn(p1, p2, p3); });
}

void ZelvordApiImp::CallParam3(
    char *out,
    const std::function<json(const std::string &, const std::string &, const std::string &)> &fn,
    const std::string &p1, const std::string &p2, const std::string &p3, bool secretP2) {
    std::string text = CallParam3(fn, p1, p2, p3, secretP2);
    LogMsg(MaskedText(text));
    WriteResult(out, text);
}

void ZelvordApiImp::LogMsg(const std::string &message) {
    log_debug("-----------------------> " + message);
}

}  // namespace zelvor

void LogApp(const std::string &message) {
    log_debug("-----------------> " + message);
}

bool IsUsingAndroidParameters() {
    return zelvor::HttpWorker::IsUnitTest();
}
