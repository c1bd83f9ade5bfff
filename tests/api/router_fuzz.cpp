// Arbitrary requests to the local API's router and every local worker's request checks, with
// no network: the first byte picks the path (every served path, a cloud-only path and an
// unknown one) and whether the local header is set; the rest is the body.
//
// Inputs that start with "RPLY" are cloud replies instead (the second corpus): the next byte
// picks the worker whose daemon side takes the reply in as if the cloud had sent it (the test
// mode's canned reply), and the rest is the reply. Whatever the reply, the answer is an
// envelope, and a refused reply leaves the session as it was.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api_server.h"
#include "log.h"
#include "session.h"
#include "v1/http_worker_codes.h"
#include "v1/http_worker_devices.h"
#include "v1/http_worker_list.h"
#include "v1/http_worker_login.h"
#include "v1/http_worker_register_member.h"

namespace {

using zelvor::json;

std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const auto &worker : zelvor::ObjectContainer::GetZelvordWorkers())
        paths.push_back(worker->GetUrl());
    paths.push_back("/accounts/accountId/users/userId/heartbeats");
    paths.push_back("/no/such/path");
    return paths;
}

void Check(bool holds) {
    if (!holds) __builtin_trap();
}

bool IsEnvelope(const json &answer) {
    return answer.is_object() && answer.contains("message") && answer["message"].is_string();
}

// A user that the session holds without being signed in: its list replies change its networks
// but start no registration (which would make keys and ask the cloud).
zelvor::User ListUser() {
    zelvor::User user;
    user.userId = "fuzz-user";
    user.accountId = "fuzz-account";
    user.email = "fuzz@list";
    user.token = "fuzz-token";
    return user;
}

void Reply(uint8_t selector, const std::string &reply) {
    using namespace zelvor;
    Session::ClearSessionData();
    switch (selector % 5) {
        case 0: {
            // A password sign-in that the cloud answers with the reply. Whatever follows (the
            // list, codes, the device report) cannot reach a cloud here and fails.
            HttpWorkerLoginD login;
            json answer = login.Response(
                json{{"email", "fuzz@login"}, {"password", "p"}, {"response", reply}});
            Check(IsEnvelope(answer));
            const bool kept = GetStr(answer, "message", "") == "success" ||
                              GetStr(answer, "isNoErrorLog", "") == "YES";
            if (!kept) Check(Session::IsLogout() && Session::GetLoginUsers().empty());
            break;
        }
        case 1: {
            Session::SetUser(ListUser());
            HttpWorkerList list;
            json answer = list.Request(json{{"response", reply}});
            Check(IsEnvelope(answer));
            if (GetStr(answer, "message", "") != "success") Check(Session::GetNetworks("").empty());
            break;
        }
        case 2: {
            HttpWorkerRegisterMember registration;
            json answer = registration.Request(
                json{{"userId", "u"}, {"token", "t"}, {"data", nullptr}, {"response", reply}});
            Check(IsEnvelope(answer));
            break;
        }
        case 3: {
            // A code check of a signed-in user whose e-mail step is pending.
            User user = ListUser();
            user.emailAuthRequired = true;
            Session::DoLogin(user);
            HttpWorkerEmailCheck check;
            json answer = check.Request(json{{"verificationCode", "1"}, {"response", reply}});
            Check(IsEnvelope(answer));
            if (GetStr(answer, "message", "") != "success" &&
                GetStr(answer, "message", "") != "Sms auth required")
                Check(Session::GetUser().emailAuthRequired);
            break;
        }
        default: {
            json report =
                HttpWorkerDevices::fillSysInfo(HttpWorkerDevices::MakeRequest(2, "u", "t", -1, ""));
            report["response"] = reply;
            HttpWorkerDevices devices;
            Check(IsEnvelope(devices.Request(report)));
        }
    }
    Session::ClearSessionData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::once_flag once;
    static std::vector<std::string> paths;
    std::call_once(once, [] {
        // The test mode keeps the log quiet; the cloud endpoint is never contacted.
        setUnitTest(true);
        zelvor::ApiEndpoints::SetLocalPort(1);
        zelvor::ApiEndpoints::SetCloud("127.0.0.1", 1);
        zelvor::InitWorkers(nullptr, "v1");
        paths = Paths();
    });
    if (size == 0) return 0;
    if (size >= 5 && std::memcmp(data, "RPLY", 4) == 0) {
        Reply(data[4], std::string(reinterpret_cast<const char *>(data + 5), size - 5));
        return 0;
    }
    httplib::Request req;
    req.path = paths[data[0] % paths.size()];
    if (data[0] & 0x80) req.set_header("IS_ZELVORD_WORKER", "x");
    req.body.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    httplib::Response res;
    zelvor::HandleApiRequest(req, res);
    // Every answer is text the client can read: JSON on the JSON road.
    if (!req.body.empty() && res.status != 500) {
        auto parsed = nlohmann::json::parse(res.body, nullptr, false);
        if (parsed.is_discarded()) __builtin_trap();
    }
    return 0;
}
