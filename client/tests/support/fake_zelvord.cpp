// A stand-in for libzelvord with its twelve client exports: each answers the reply scripted
// for it (after the scripted delay) and records how it was called.
#include "fake_zelvord.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

struct Script {
    std::string reply;
    int delayMs = 0;
    std::int32_t result = INT32_MIN;  // unset
};

std::mutex g_mutex;
std::map<std::string, Script> g_scripts;
std::map<std::string, std::deque<std::string>> g_next;  // one-off replies, before the script
nlohmann::json g_calls = nlohmann::json::array();
std::atomic<int> g_running{0};
std::condition_variable g_released;
bool g_release = false;  // under g_mutex

// A program started by a test (not linked to it) takes its scripts from the JSON file named by
// FAKE_ZELVORD_SCRIPTS: {"Export": {"reply": "...", "delayMs": 0, "result": 0}, ...}.
void loadScriptFile() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    const char *path = std::getenv("FAKE_ZELVORD_SCRIPTS");
    if (!path) return;
    std::ifstream in(path);
    const nlohmann::json scripts = nlohmann::json::parse(in, nullptr, false);
    if (!scripts.is_object()) return;
    for (const auto &[name, s] : scripts.items())
        g_scripts[name] = Script{s.value("reply", std::string()), s.value("delayMs", 0),
                                 s.value("result", INT32_MIN)};
}

// The export's script, its reply replaced by the first one-off reply queued for it; a call
// (`take`) uses that reply up, a size companion only measures it.
Script scriptOf(const std::string &name, bool take) {
    std::lock_guard lock(g_mutex);
    loadScriptFile();
    auto it = g_scripts.find(name);
    Script script = it == g_scripts.end() ? Script{} : it->second;
    auto next = g_next.find(name);
    if (next != g_next.end() && !next->second.empty()) {
        script.reply = next->second.front();
        if (take) next->second.pop_front();
    }
    return script;
}

// A trailing device field of SaveDevices and RegisterMember, recorded as null when the caller
// passed none.
nlohmann::json nullable(const char *text) {
    return text ? nlohmann::json(text) : nlohmann::json();
}

// A program started by a test tells it, in the file named by FAKE_ZELVORD_TRACE, which calls
// began ("start EXPORT") and which returned ("end EXPORT").
void trace(const char *what, const char *name) {
    static std::mutex mutex;
    const char *path = std::getenv("FAKE_ZELVORD_TRACE");
    if (!path) return;
    std::lock_guard lock(mutex);
    std::ofstream(path, std::ios::app) << what << " " << name << std::endl;
}

// One export's body: records the call, waits, writes the reply.
std::int32_t answer(const char *name, char *out, nlohmann::json args) {
    ++g_running;
    trace("start", name);
    const Script script = scriptOf(name, true);
    {
        std::lock_guard lock(g_mutex);
        g_calls.push_back({{"export", name},
                           {"args", std::move(args)},
                           {"outSize", out ? malloc_usable_size(out) : 0}});
    }
    if (script.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.delayMs));
    if (script.delayMs < 0) {
        std::unique_lock lock(g_mutex);
        g_released.wait(lock, [] { return g_release; });
    }
    if (out) std::memcpy(out, script.reply.c_str(), script.reply.size() + 1);
    trace("end", name);
    --g_running;
    return script.result == INT32_MIN ? 0 : script.result;
}

std::int32_t measure(const char *sizeName, const char *mainName, nlohmann::json args) {
    const Script own = scriptOf(sizeName, false);
    {
        std::lock_guard lock(g_mutex);
        g_calls.push_back({{"export", sizeName}, {"args", std::move(args)}, {"outSize", 0}});
    }
    if (own.result != INT32_MIN) return own.result;
    return static_cast<std::int32_t>(scriptOf(mainName, false).reply.size());
}

}  // namespace

extern "C" {

void FakeZelvordReset() {
    std::lock_guard lock(g_mutex);
    g_scripts.clear();
    g_next.clear();
    g_calls = nlohmann::json::array();
    g_release = false;
}

void FakeZelvordScript(const char *exportName, const char *reply, int delayMs,
                       std::int32_t result) {
    std::lock_guard lock(g_mutex);
    g_scripts[exportName] = Script{reply, delayMs, result};
}

void FakeZelvordScriptNext(const char *exportName, const char *reply) {
    std::lock_guard lock(g_mutex);
    g_next[exportName].push_back(reply);
}

int FakeZelvordCalls(char *out, int capacity) {
    std::lock_guard lock(g_mutex);
    const std::string text = g_calls.dump();
    if (out && static_cast<int>(text.size()) < capacity)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

int FakeZelvordRunning() {
    return g_running.load();
}

void FakeZelvordRelease() {
    std::lock_guard lock(g_mutex);
    g_release = true;
    g_released.notify_all();
}

// The exports, with the signatures the library declares.
void IsConnected(char *out, const char *userId, std::int32_t vynid) {
    answer("IsConnected", out, {userId, vynid});
}
void Disconnect(char *out, const char *userId, std::int32_t vynid) {
    answer("Disconnect", out, {userId, vynid});
}
std::int32_t Connect(char *out, const char *connectJson, const char *userId, const char *accountId,
                     const char *token) {
    return answer("Connect", out, {connectJson, userId, accountId, token});
}
void CanConnect(char *out, const char *networkJson, const char *userId, const char *accountId) {
    answer("CanConnect", out, {networkJson, userId, accountId});
}
void SaveDevices(char *out, const char *status, const char *appVersion, const char *buildNumber,
                 const char *accountId, const char *userId, const char *token, const char *deviceId,
                 const char *deviceName, const char *deviceOSType, const char *deviceOSName,
                 const char *deviceOSVersion) {
    answer("SaveDevices", out,
           {status, appVersion, buildNumber, accountId, userId, token, nullable(deviceId),
            nullable(deviceName), nullable(deviceOSType), nullable(deviceOSName),
            nullable(deviceOSVersion)});
}
void GetSysInfo(char *out) {
    answer("GetSysInfo", out, nlohmann::json::array());
}
std::int32_t GetNetworkQueryParamsSize(const char *userId) {
    return measure("GetNetworkQueryParamsSize", "GetNetworkQueryParams", {userId});
}
void GetNetworkQueryParams(char *out, const char *userId) {
    answer("GetNetworkQueryParams", out, {userId});
}
std::int32_t ListConnectedSize(const char *userId) {
    return measure("ListConnectedSize", "ListConnected", {userId});
}
void ListConnected(const char *userId, char *out) {
    answer("ListConnected", out, {userId});
}
std::int32_t RegisterMemberSize(const char *networkResponseJson) {
    return measure("RegisterMemberSize", "RegisterMember", {networkResponseJson});
}
#ifndef FAKE_ZELVORD_WITHOUT_REGISTER_MEMBER
void RegisterMember(char *out, const char *networkResponseJson, const char *userId,
                    const char *token, const char *deviceId) {
    answer("RegisterMember", out, {networkResponseJson, userId, token, nullable(deviceId)});
}
#endif
}
