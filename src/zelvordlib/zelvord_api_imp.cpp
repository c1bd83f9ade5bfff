#include "zelvord_api_imp.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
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

std::once_flag prepareOnce_;

constexpr size_t kMaxMeasurements = 4096;

struct Measurement {
    std::thread::id thread;
    size_t length;
    uint64_t order;
};
std::mutex measuredMutex_;  // guards the fields below
// Measurements no writer has taken, by export and input.
std::map<std::string, std::vector<Measurement>> measured_;
// Every measurement in the order it was made, for expiry (taken ones are skipped).
std::deque<std::pair<std::string, uint64_t>> measuredOrder_;
size_t measuredCount_ = 0;
uint64_t nextOrder_ = 0;

std::string MeasuredKey(const std::string &exportName, const std::string &input) {
    return exportName + '\n' + std::to_string(std::hash<std::string>{}(input)) + '\n' +
           std::to_string(input.size());
}

// Removes one measurement by its order; false when a writer took it already.
bool Forget(const std::string &key, uint64_t order) {
    auto it = measured_.find(key);
    if (it == measured_.end()) return false;
    auto &list = it->second;
    auto found = std::find_if(list.begin(), list.end(),
                              [order](const Measurement &m) { return m.order == order; });
    if (found == list.end()) return false;
    list.erase(found);
    if (list.empty()) measured_.erase(it);
    --measuredCount_;
    return true;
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
    std::call_once(prepareOnce_, [] {
        InitSslData();
        InitWorkers(nullptr, "v1");
    });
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
    const uint64_t order = nextOrder_++;
    measured_[key].push_back({std::this_thread::get_id(), length, order});
    measuredOrder_.emplace_back(key, order);
    ++measuredCount_;
    while (measuredCount_ > kMaxMeasurements) {
        Forget(measuredOrder_.front().first, measuredOrder_.front().second);
        measuredOrder_.pop_front();
    }
    // Taken measurements leave their place in the order behind; keep that bounded too.
    while (measuredOrder_.size() > 2 * kMaxMeasurements) {
        Forget(measuredOrder_.front().first, measuredOrder_.front().second);
        measuredOrder_.pop_front();
    }
}

std::optional<size_t> MeasuredCapacity(const std::string &exportName, const std::string &input) {
    const std::string key = MeasuredKey(exportName, input);
    std::lock_guard<std::mutex> guard(measuredMutex_);
    auto it = measured_.find(key);
    if (it == measured_.end()) return std::nullopt;
    const auto &list = it->second;
    const std::thread::id self = std::this_thread::get_id();
    const Measurement *pick = nullptr;
    for (const auto &m : list)
        if (m.thread == self && (!pick || m.order > pick->order)) pick = &m;
    if (!pick)
        for (const auto &m : list)
            if (!pick || m.length < pick->length) pick = &m;
    const size_t capacity = pick->length + 1;
    Forget(key, pick->order);
    return capacity;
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
    return ResultText(CatchAll(fn));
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
