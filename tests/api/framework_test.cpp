// The worker framework without a server: the registries, cloud URLs and headers, the reply
// checks, the sign-in gate and the export frame's buffer rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api_server.h"
#include "api_session.h"
#include "http_worker.h"
#include "network_node.h"
#include "session.h"
#include "user_data.h"
#include "v1/http_worker_codes.h"
#include "v1/http_worker_connect.h"
#include "v1/http_worker_devices.h"
#include "v1/http_worker_get_log_level.h"
#include "v1/http_worker_logout.h"
#include "v1/http_worker_status.h"
#include "worker_registry.h"
#include "zelvord_api_imp.h"
#include "zelvord_facade.h"

extern "C" void ReadFileContent(char *out, const char *path);

namespace zelvor {
namespace {

// A later worker of the same path replaces the production one; a "v2" worker is left out.
class ReplacingDevices final : public HttpWorkerDevices {};
class V2Status final : public HttpWorkerStatusD {
  public:
    V2Status() { SetVersion("v2"); }
};

class Registries : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ApiEndpoints::SetLocalPort(1);  // nothing is sent in this suite
        ApiEndpoints::SetCloud("cloud.test", 8443);
        InitWorkers(
            [](WorkerList &list) {
                list.push_back(std::make_shared<ReplacingDevices>());
                list.push_back(std::make_shared<V2Status>());
            },
            "v1");
    }
};

TEST_F(Registries, FilesTheProductionListBySideAndPath) {
    WorkerList all = HttpWorkerProvider::GetAllWorkers();
    ASSERT_EQ(all.size(), 52u);
    std::set<std::string> local, cloud;
    for (const auto &w : all) (w->IsZelvordWorker() ? local : cloud).insert(w->GetUrl());
    EXPECT_EQ(local.size(), 36u);
    EXPECT_EQ(cloud.size(), 16u);

    WorkerList served = ObjectContainer::GetZelvordWorkers();
    ASSERT_EQ(served.size(), 36u);
    EXPECT_EQ(served.front()->GetUrl(), "/accounts/accountId/users/userId/logout");
    for (size_t i = 1; i < served.size(); ++i)
        EXPECT_LT(served[i - 1]->GetUrl(), served[i]->GetUrl());
    EXPECT_EQ(ObjectContainer::GetServerWorkers().size(), 16u);
    EXPECT_EQ(HttpWorker::GetZelvordIp(), "127.0.0.1");
    EXPECT_EQ(HttpWorker::GetServerIp(), "cloud.test");
    EXPECT_EQ(HttpWorker::GetServerPort(), 8443);
}

TEST_F(Registries, LaterWorkerWinsAndOtherVersionsStayOut) {
    EXPECT_NE(std::dynamic_pointer_cast<ReplacingDevices>(HttpWorker::GetWorker(false, "/devices")),
              nullptr);
    WorkerPtr status = HttpWorker::GetWorker(true, "/zelvor/status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->GetVersion(), "v1");
    // A second set-up changes nothing and hands out fresh objects.
    WorkerList again = InitWorkers([](WorkerList &list) { list.clear(); }, "v1");
    EXPECT_EQ(again.size(), 52u);
    EXPECT_EQ(HttpWorker::GetWorker(true, "/zelvor/status"), status);
}

TEST_F(Registries, LookupsBySide) {
    EXPECT_EQ(HttpWorker::GetWorker(false, "/zelvor/connect"), nullptr);
    EXPECT_EQ(HttpWorker::GetWorker(true, "/accounts/accountId/heartbeats"), nullptr);
    HttpWorkerLogoutD logoutD;
    ASSERT_NE(logoutD.GetWorker(false), nullptr);
    EXPECT_FALSE(logoutD.GetWorker(false)->IsZelvordWorker());
    EXPECT_TRUE(logoutD.GetWorker()->IsZelvordWorker());
}

TEST_F(Registries, LoginFlagsFollowTheWorkerTable) {
    const std::set<std::string> noLogin = {"/accounts/users/login-by-access-key-id",
                                           "/accounts/users/login",
                                           "/accounts/accountId/users/userId/logout",
                                           "/zelvor/connect-no-login",
                                           "/zelvor/disconnect-no-login",
                                           "/zelvor/is-connected",
                                           "/zelvor/status",
                                           "/users/userId/network-members",
                                           "/zelvor/list-connected",
                                           "/devices",
                                           "/zelvor/sysinfo",
                                           "/zelvor/get/conf/path",
                                           "/zelvor/get-log-level",
                                           "/zelvor/network-query-params",
                                           "/zelvor/user/list",
                                           "/zelvor/get/tun/conf"};
    for (const auto &w : ObjectContainer::GetZelvordWorkers())
        EXPECT_EQ(w->IsLoginRequired(), noLogin.count(w->GetUrl()) == 0) << w->GetUrl();
}

TEST_F(Registries, GateRefusesSignedOutCallsOfWorkersThatNeedAUser) {
    json refused = HttpWorker::GetWorker(true, "/zelvor/connect")->ResponseEntry(json::object());
    EXPECT_EQ(refused["message"], "Login required");
    json answered = HttpWorker::GetWorker(true, "/zelvor/get-log-level")->ResponseEntry(json());
    EXPECT_EQ(answered["message"], "success");
    // The daemon process opens its log at level 2 by default (the daemon program test); here
    // the level is whatever the session holds.
    EXPECT_EQ(answered["logLevel"], api_session::GetLogLevel());
    EXPECT_TRUE(answered.contains("noConsoleLogForCli"));
    EXPECT_TRUE(answered.contains("isSuppressJsonLog"));
    // The form road answers the gate's envelope as text, sealed like the JSON road's.
    const json form = json::parse(HttpWorker::GetWorker(true, "/zelvor/connect")
                                      ->ResponseEntry(std::map<std::string, std::string>{}));
    EXPECT_EQ(form["message"], "Login required");
    EXPECT_EQ(form["succeeded"], false);
}

// A request without a body (the form road) is answered with the envelope the JSON road gives
// for the same fields, as text: never an empty text that would pass for success. Signed out
// and signed in, with and without fields.
TEST_F(Registries, FormRoadAnswersTheEnvelopesOfTheJsonRoad) {
    auto post = [](const std::string &path, const std::map<std::string, std::string> &params,
                   bool form) {
        httplib::Request req;
        req.path = path;
        req.set_header("IS_ZELVORD_WORKER", "x");
        if (form)
            for (const auto &[name, value] : params) req.params.emplace(name, value);
        else
            req.body = params.empty() ? "null" : json(params).dump();
        httplib::Response res;
        HandleApiRequest(req, res);
        EXPECT_EQ(res.get_header_value("Content-Type"), form ? "text/plain" : "application/json");
        return res.body;
    };
    struct Case {
        const char *path;
        std::map<std::string, std::string> params;
        const char *signedOut;  // the message while nobody is signed in
        const char *signedIn;
    } cases[] = {
        {"/zelvor/status", {}, "success", "success"},
        {"/zelvor/list-connected", {}, "UserId required", "UserId required"},
        {"/zelvor/list-connected", {{"userId", "u-form"}}, "success", "success"},
        {"/zelvor/disconnect-no-login", {}, "UserId required", "UserId required"},
        {"/zelvor/disconnect-no-login",
         {{"userId", "u-form"}, {"networkId", "n-form"}, {"vynid", "7"}},
         "success",
         "success"},
        {"/zelvor/get-login-user", {}, "Login required", "success"},
    };
    for (const bool signedIn : {false, true}) {
        if (signedIn) {
            User user;
            user.userId = "u-form";
            user.email = "form@example.com";
            Session::DoLogin(json{{"data", user}});
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.path) + (signedIn ? " signed in" : " signed out") + " " +
                         json(c.params).dump());
            const std::string text = post(c.path, c.params, true);
            ASSERT_FALSE(text.empty());
            const json form = json::parse(text);
            EXPECT_EQ(form["message"], signedIn ? c.signedIn : c.signedOut);
            EXPECT_TRUE(form.contains("succeeded"));
            EXPECT_EQ(form, json::parse(post(c.path, c.params, false)));
        }
    }
    Session::DoLogout();
}

TEST_F(Registries, WorkersRefuseAnEmptyRequest) {
    for (const auto &w : ObjectContainer::GetZelvordWorkers()) {
        // Built queries that answer an empty body with the state they read (the sign-in gate,
        // which this direct call skips, refuses the ones that need a user).
        static const std::set<std::string> queries = {
            "/zelvor/get-log-level",  "/zelvor/status",
            "/zelvor/sysinfo",        "/zelvor/network-query-params",
            "/zelvor/get-login-user", "/auth-verification-codes/send",
            "/zelvor/get/conf/path",  "/zelvor/proxy-conf",
            "/zelvor/dns-conf",       "/zelvor/get-tunnel-json"};
        if (queries.count(w->GetUrl())) continue;
        json answer = w->Response(json::object());
        EXPECT_FALSE(IsResponseOK(answer)) << w->GetUrl();
    }
}

// Copying, writing and comparing documents recurse once per level: a body nested 100,000 deep
// would overflow the request thread's stack in the workers, so it is refused where it is
// parsed, and so are the JSON texts that workers parse themselves.
TEST_F(Registries, DeeplyNestedTextsAreRefusedWhereTheyAreParsed) {
    const std::string deepArray = std::string(100000, '[') + std::string(100000, ']');
    std::string deepObject;
    for (int i = 0; i < 100000; ++i) deepObject += "{\"a\":";
    deepObject += "1" + std::string(100000, '}');
    auto post = [](const std::string &path, const std::string &body) {
        httplib::Request req;
        req.path = path;
        req.set_header("IS_ZELVORD_WORKER", "x");
        req.body = body;
        httplib::Response res;
        HandleApiRequest(req, res);
        return json::parse(res.body)["message"].get<std::string>();
    };
    for (const char *path : {"/zelvor/get/tun/conf", "/zelvor/connect-no-login", "/devices",
                             "/users/userId/network-members", "/accounts/users/login"}) {
        EXPECT_EQ(post(path, deepArray), "Bad request format") << path;
        EXPECT_EQ(post(path, deepObject), "Bad request format") << path;
    }
    // As deep as the bound allows still parses.
    const std::string atBound = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_EQ(ParseJson(atBound).is_discarded(), false);
    EXPECT_EQ(ParseJson("[" + atBound + "]").is_discarded(), true);
    // Brackets inside texts do not count.
    EXPECT_EQ(ParseJson(R"(["[[[[\"{{{"])").is_discarded(), false);

    const std::string versions =
        R"({"indexConfVersion":"","forwardConfVersion":"","memberConfVersion":"",)"
        R"("logOptionConfVersion":"","networkId":"n1","deep":)";
    const json good = json::parse(versions + "1}");
    for (const json &body : {json{{"networkJson", versions + deepArray + "}"}, {"userId", "u"}},
                             json{{"networkJson", versions + deepObject + "}"}, {"userId", "u"}},
                             json{{"networkJson", good.dump()},
                                  {"userId", "u"},
                                  {"proxyDnsConf", R"({"proxyConf":)" + deepArray + "}"}}}) {
        EXPECT_EQ(post("/zelvor/connect-no-login", body.dump()), "Network JSON error");
    }
}

TEST(CloudUrl, ReplacesPlaceholdersUserFirstAndAddsTheVersion) {
    struct Worker : HttpWorker {
        Worker(const std::string &url) : HttpWorker(url, false, "v1") {}
        std::string GetUserId(const json &) override { return "u-accountId"; }
        std::string GetAccountId(const json &) override { return "acc"; }
    };
    EXPECT_EQ(Worker("/accounts/accountId/users/userId/logout").GetUrlReal(json()),
              "/v1/accounts/acc/users/u-acc/logout");
    EXPECT_EQ(Worker("/devices").GetUrlReal(json()), "/v1/devices");
    // Without a signed-in user the placeholders become empty.
    HttpWorkerLogout logout;
    EXPECT_EQ(logout.GetUrlReal(json()), "/v1/accounts//users//logout");
}

TEST(Headers, LocalAndCloudWorkersIdentifyThemselves) {
    HttpWorkerGetLogLevelD local;
    httplib::Headers l = local.MakeHeaders(json());
    EXPECT_EQ(l.count("IS_ZELVORD_WORKER"), 1u);
    EXPECT_EQ(l.count("Authorization"), 0u);
    EXPECT_EQ(l.count("X-Client-Type"), 0u);
    HttpWorkerDevices cloud;
    httplib::Headers c = cloud.MakeHeaders(json());
    EXPECT_EQ(c.find("X-Client-Type")->second, "CLI");
    EXPECT_FALSE(c.find("X-Device-Id")->second.empty());
    EXPECT_EQ(c.count("IS_ZELVORD_WORKER"), 0u);
}

TEST(ReplyChecks, TableOfReplies) {
    HttpWorkerDevices worker;
    struct Case {
        std::string reply;
        std::string message;
    } cases[] = {
        {"not json", "Bad response format: not json"},
        {"", "Bad response format: "},
        {"{}", "No field: succeeded"},
        {"[1,2]", "No field: succeeded"},
        {R"({"succeeded":true})", "No field: code"},
        {R"({"succeeded":true,"code":1})", "No field: message"},
        {R"({"succeeded":true,"code":1,"message":" \t\r\n"})", "Field cannot be empty: message"},
        {R"({"succeeded":true,"code":1,"message":5})", "Field cannot be empty: message"},
        {R"({"succeeded":false,"code":1,"message":"other"})", "other"},
        {R"({"succeeded":false,"code":1,"message":"success"})", "success"},
    };
    for (const auto &c : cases) {
        json result = worker.checkResponse(c.reply, false);
        EXPECT_EQ(result.value("message", json("?")), c.message) << c.reply;
    }
    // A well-formed reply comes back whole.
    json whole = worker.checkResponse(R"({"succeeded":true,"code":2,"message":"m","x":1})", false);
    EXPECT_EQ(whole["x"], 1);
}

TEST(Envelope, SealedAnswersTellTheTruth) {
    json error = InitResponse("Login required");
    SealEnvelope(error);
    EXPECT_EQ(error["succeeded"], false);
    EXPECT_EQ(error["message"], "Login required");
    json ok = InitResponseOK();
    SealEnvelope(ok);
    EXPECT_EQ(ok["succeeded"], true);
    json bare = {{"message", "Bad request format"}};
    SealEnvelope(bare);
    EXPECT_FALSE(bare.contains("succeeded"));
    json text = "null";
    SealEnvelope(text);
    EXPECT_EQ(text, "null");
}

TEST(ExportFrame, CatchAllTurnsFailuresIntoEnvelopes) {
    json e = CatchAll([]() -> json { throw std::runtime_error("boom %s"); });
    EXPECT_EQ(e["message"], "Exception: boom %s");
    json u = CatchAll([]() -> json { throw 7; });
    EXPECT_EQ(u["message"], "Unknow error");
    EXPECT_EQ(ResultText(e).find("\"succeeded\":false") != std::string::npos, true);
}

TEST(ExportFrame, WritesNeverPastTheBuffer) {
    // Canaries after the contract's end show any write past it.
    const size_t canary = 64;
    for (size_t capacity :
         {size_t(1), size_t(2), size_t(3), size_t(40), size_t(200), kResultBufferBytes}) {
        for (long delta : {-2L, -1L, 0L, 1L}) {
            long length = static_cast<long>(capacity) + delta;
            if (length < 0) continue;
            std::string text(static_cast<size_t>(length), 'x');
            std::vector<char> buffer(capacity + canary, '#');
            WriteResult(buffer.data(), text, capacity);
            for (size_t i = capacity; i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], '#') << capacity << " " << length;
            std::string written(buffer.data(), strnlen(buffer.data(), capacity));
            ASSERT_LT(written.size(), capacity);
            if (text.size() + 1 <= capacity) {
                EXPECT_EQ(written, text);
            } else if (capacity > 100) {
                json error = json::parse(written);
                EXPECT_EQ(error["succeeded"], false);
                EXPECT_NE(GetStr(error, "message", "").find("Result too long"), std::string::npos);
            }
        }
    }
}

// The clock of the measurement record, moved only by the test. It starts past the age of every
// measurement made before it, and on its way out ages out every measurement made under it, so
// no test sees another's leftovers.
class MeasurementClock {
  public:
    MeasurementClock() : now_(std::chrono::steady_clock::now() + 2 * kMeasurementAge) {
        SetMeasurementClock([this] { return now_.load(); });
    }
    ~MeasurementClock() {
        Advance(2 * kMeasurementAge);
        MeasuredCapacity("", "");  // any look at the record drops what has aged
        SetMeasurementClock(nullptr);
    }
    MeasurementClock(const MeasurementClock &) = delete;
    MeasurementClock &operator=(const MeasurementClock &) = delete;
    void Advance(std::chrono::steady_clock::duration by) { now_ = now_.load() + by; }

  private:
    std::atomic<std::chrono::steady_clock::time_point> now_;
};

TEST(ExportFrame, MeasuredCapacityFollowsTheCompanion) {
    MeasurementClock clock;
    EXPECT_FALSE(MeasuredCapacity("ListConnected", "u-never"));
    RememberMeasured("ListConnected", "u1", 57);
    EXPECT_FALSE(MeasuredCapacity("GetNetworkQueryParams", "u1"));
    EXPECT_EQ(MeasuredCapacity("ListConnected", "u1"), 58u);
    EXPECT_FALSE(MeasuredCapacity("ListConnected", "u1"));  // used up by its writer

    // A writer with no measurement writes only the short envelope.
    std::vector<char> buffer(300, '#');
    WriteMeasured(buffer.data(), std::string(200, 'x'), std::nullopt);
    EXPECT_EQ(json::parse(buffer.data())["message"], "Result too long");
    EXPECT_LT(std::strlen(buffer.data()), 70u);

    // Whichever thread measured: every writer is bounded by the smallest measurement on record
    // and takes the largest off it, so this thread's own 700 does not serve this thread.
    std::thread([] {
        RememberMeasured("ListConnected", "u2", 500);
        RememberMeasured("ListConnected", "u2", 90);
    }).join();
    RememberMeasured("ListConnected", "u2", 700);
    std::thread([] {
        EXPECT_EQ(MeasuredCapacity("ListConnected", "u2"), 91u);  // 700 leaves
        EXPECT_EQ(MeasuredCapacity("ListConnected", "u2"), 91u);  // 500 leaves
    }).join();
    EXPECT_EQ(MeasuredCapacity("ListConnected", "u2"), 91u);
    EXPECT_FALSE(MeasuredCapacity("ListConnected", "u2"));

    // A full record drops its largest measurement, neither the oldest nor the newest.
    RememberMeasured("ListConnected", "oldest", 10);
    RememberMeasured("ListConnected", "largest", 5000);
    for (size_t i = 2; i < kMaxMeasurements; ++i)
        RememberMeasured("ListConnected", "u" + std::to_string(i), 12);
    RememberMeasured("ListConnected", "newest", 11);
    EXPECT_FALSE(MeasuredCapacity("ListConnected", "largest"));
    EXPECT_EQ(MeasuredCapacity("ListConnected", "oldest"), 11u);
    EXPECT_EQ(MeasuredCapacity("ListConnected", "newest"), 12u);
    EXPECT_EQ(MeasuredCapacity("ListConnected", "u2"), 13u);
}

// A thread that runs the steps given to it one at a time; Do returns when the step has ended,
// so the steps of a table keep their order across threads.
class Lane {
  public:
    Lane() : thread_([this] { Run(); }) {}
    ~Lane() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Lane(const Lane &) = delete;
    Lane &operator=(const Lane &) = delete;

    void Do(std::function<void()> step) {
        std::packaged_task<void()> task(std::move(step));
        std::future<void> done = task.get_future();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            task_ = std::move(task);
        }
        cv_.notify_all();
        done.get();
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || task_.valid(); });
            if (!task_.valid()) return;
            std::packaged_task<void()> task = std::move(task_);
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;  // guards the two fields below
    bool stop_ = false;
    std::packaged_task<void()> task_;
    std::condition_variable cv_;
    std::thread thread_;
};

// Size-then-write pairs of several callers of one input, each caller with a buffer of exactly
// its own measurement plus the NUL, and guard bytes behind it (run under AddressSanitizer too).
// Whatever the threads and the order, no writer passes its caller's buffer; a caller gets its
// answer whole, or the short "Result too long" envelope when a smaller measurement is still on
// record.
TEST(ExportFrame, MeasuredBuffersHoldAcrossCallersAndThreads) {
    enum Kind { kMeasure, kWrite, kAge };
    struct Step {
        Kind kind;
        int lane;       // the thread that runs it
        int caller;     // whose buffer
        size_t length;  // measured, or the length of the answer written
        bool whole;     // a write: the answer arrives whole (else the short envelope)
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const auto age =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kMeasurementAge);
    const Case cases[] = {
        // The second measurement of one thread is the larger; the first write's answer grew.
        {"nested pairs on one thread",
         {{kMeasure, 0, 1, 100, false},
          {kMeasure, 0, 2, 400, false},
          {kWrite, 0, 1, 400, false},
          {kWrite, 0, 2, 400, false}}},
        {"nested pairs on one thread, inner pair first",
         {{kMeasure, 0, 1, 100, false},
          {kMeasure, 0, 2, 400, false},
          {kWrite, 0, 2, 400, false},
          {kWrite, 0, 1, 100, true}}},
        {"measured on one thread, written on another that holds a larger measurement",
         {{kMeasure, 0, 1, 100, false},
          {kMeasure, 1, 2, 400, false},
          {kWrite, 1, 1, 400, false},
          {kWrite, 1, 2, 400, false}}},
        {"two callers, the smaller writes first",
         {{kMeasure, 0, 1, 100, false},
          {kMeasure, 1, 2, 400, false},
          {kWrite, 0, 1, 100, true},
          {kWrite, 1, 2, 400, false}}},
        {"two callers, the larger writes first",
         {{kMeasure, 0, 1, 100, false},
          {kMeasure, 1, 2, 400, false},
          {kWrite, 1, 2, 400, false},
          {kWrite, 0, 1, 100, true}}},
        {"a measurement never written, within its age",
         {{kMeasure, 0, 0, 100, false},
          {kAge, 0, 0, 0, false},  // the age less one second
          {kMeasure, 1, 1, 400, false},
          {kWrite, 1, 1, 400, false}}},
        {"a measurement never written, past its age",
         {{kMeasure, 0, 0, 100, false},
          {kAge, 0, 0, 1, false},  // the whole age
          {kMeasure, 1, 1, 400, false},
          {kWrite, 1, 1, 400, true}}},
    };
    constexpr size_t kGuard = 512;  // more than any answer of the table: a fault stays inside it
    const std::string tooLong = ResultText(InitResponse("Result too long"));
    // A row stops at its first write past a buffer; the other rows still run.
    auto run = [&](const Case &c) {
        MeasurementClock clock;
        Lane lanes[2];
        std::map<int, std::vector<char>> buffers;
        std::map<int, size_t> sizes;  // the measured length plus the NUL
        for (const Step &step : c.steps) {
            if (step.kind == kAge) {
                clock.Advance(step.length ? age : age - std::chrono::seconds(1));
                continue;
            }
            if (step.kind == kMeasure) {
                lanes[step.lane].Do(
                    [&] { RememberMeasured("ListConnected", c.name, step.length); });
                sizes[step.caller] = step.length + 1;
                buffers[step.caller].assign(step.length + 1 + kGuard, '#');
                continue;
            }
            std::vector<char> &buffer = buffers.at(step.caller);
            const std::string answer(step.length, 'x');
            lanes[step.lane].Do([&] {
                WriteMeasured(buffer.data(), answer, MeasuredCapacity("ListConnected", c.name));
            });
            const size_t size = sizes.at(step.caller);
            for (size_t i = size; i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], '#') << "caller " << step.caller << " written past at " << i;
            ASSERT_NE(std::memchr(buffer.data(), '\0', size), nullptr);
            EXPECT_EQ(std::string(buffer.data()), step.whole ? answer : tooLong)
                << "caller " << step.caller;
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// Two quick list refreshes of one user measure and write at the same time, with answers of
// different lengths: each writer stays inside the buffer its own measurement sized.
TEST(ExportFrame, InterleavedSizeAndWritePairsStayInTheirBuffers) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 300;
    constexpr size_t kCanary = 64;
    std::atomic<int> overruns{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &overruns] {
            for (int r = 0; r < kRounds; ++r) {
                const size_t measured = 40 + static_cast<size_t>(t * 397 + r * 131) % 5000;
                RememberMeasured("ListConnected", "same-user", measured);
                std::this_thread::yield();
                // The written answer may be longer or shorter than the measured one.
                const std::string text(static_cast<size_t>(t * 211 + r * 53) % 6000, 'x');
                std::vector<char> buffer(measured + 1 + kCanary, '#');
                WriteMeasured(buffer.data(), text, MeasuredCapacity("ListConnected", "same-user"));
                for (size_t i = measured + 1; i < buffer.size(); ++i)
                    if (buffer[i] != '#') {
                        ++overruns;
                        break;
                    }
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(overruns, 0);
}

// What the file gains after ReadFileContent took its length (through the export's seam).
std::string readPath;
std::string readGrowth;
void GrowWhileRead() {
    std::ofstream(readPath, std::ios::app) << readGrowth;
}

// The caller measures the file and passes a buffer of its length plus one; the export takes
// the length once, from what it reads, so a file that grows while it is read stays inside.
TEST(ExportFrame, ReadFileContentKeepsToTheLengthItTook) {
    struct Case {
        const char *name;
        std::string content;
        std::string growth;  // appended after the export took the length
        std::string expected;
    };
    const Case cases[] = {
        {"lines", "x\ny\n", "", "x\ny"},
        {"no closing newline", "x\ny", "", "x\ny"},
        {"an empty last line", "x\n\n", "", "x\n"},
        {"grows while read", "x\ny\n", std::string(8192, 'z') + "\n", "x\ny"},
        {"grows from empty", "", "zzz", ""},
    };
    char pattern[] = "/tmp/zelvor-read-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    constexpr size_t kGuard = 16384;  // more than any growth of the table: a fault stays inside it
    SetReadFileContentSeam(GrowWhileRead);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        readPath = folder + "/file.txt";
        readGrowth = c.growth;
        std::ofstream(readPath, std::ios::trunc) << c.content;
        const size_t measured = std::filesystem::file_size(readPath);
        std::vector<char> buffer(measured + 1 + kGuard, '#');
        ReadFileContent(buffer.data(), readPath.c_str());
        for (size_t i = measured + 1; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '#') << "written past the measured length at " << i;
        EXPECT_EQ(std::string(buffer.data()), c.expected);
    }
    SetReadFileContentSeam(nullptr);
    // Nothing to read: an empty text.
    for (const std::string &path : {folder + "/missing", folder}) {
        char out[8];
        std::memset(out, '#', sizeof out);
        ReadFileContent(out, path.c_str());
        EXPECT_STREQ(out, "") << path;
    }
    std::filesystem::remove_all(folder);
}

TEST(Facade, LocalAnswersWithoutRequests) {
    EXPECT_EQ(GetZelvorVersion(), "v0.0.1-165(Debug)");
    EXPECT_TRUE(IsNetworkVersionExpired("u", json::array({1, 2})).empty());
    EXPECT_EQ(AddUserD("", "pw")["message"], "Email required");
}

// The largest legitimate request is member registration, which carries the whole network list:
// here several networks at the engine's route maximum, every member with the largest
// post-quantum signature key the engine knows (ml-dsa-87: 2592 bytes, hexadecimal) and fields
// filled to realistic lengths. The body limit must leave headroom above it.
TEST(BodyLimit, LeavesHeadroomAboveTheLargestRegistration) {
    constexpr int kNetworks = 4;
    constexpr int kRoutesPerNetwork = 8192;
    NetworkNode member;
    member.accountId = std::string(18, '1');
    member.networkName = std::string(64, 'n');
    member.memberId = member.networkId = member.userId = member.nodeId = std::string(18, '2');
    member.deviceId = "00000000-0000-0000-0000-000000000000";
    member.ipv4 = "100.100.100.100";
    member.ipv6 = "fd00:1111:2222:3333:4444:5555:6666:7777";
    member.ipv4Netmask = "255.255.255.255";
    member.channelPublicKey = member.ckcPublicKey = std::string(64, 'a');
    member.pqcSignPublicKey = std::string(2 * 2592, 'b');
    member.pqcDsAlgoType = "ml-dsa-87";
    member.pqcKemAlgoType = "ml-kem-1024";
    json one = member;
    const size_t memberBytes = one.dump().size() + 1;  // with the list's comma
    const size_t worstCase = memberBytes * kRoutesPerNetwork * kNetworks;
    std::printf("member %zu bytes, worst-case registration %zu bytes, limit %zu bytes\n",
                memberBytes, worstCase, kMaxRequestBodyBytes);
    EXPECT_GT(kMaxRequestBodyBytes, worstCase + worstCase / 4);
    EXPECT_LT(kMaxRequestBodyBytes, size_t(512) * 1024 * 1024);
}

}  // namespace
}  // namespace zelvor
