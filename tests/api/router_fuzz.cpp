// Arbitrary requests to the local API's router and every local worker's request checks, with
// no network: the first byte picks the path (every served path, a cloud-only path and an
// unknown one) and whether the local header is set; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "api_server.h"
#include "log.h"

namespace {

std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const auto &worker : zelvor::ObjectContainer::GetZelvordWorkers())
        paths.push_back(worker->GetUrl());
    paths.push_back("/accounts/accountId/heartbeats");
    paths.push_back("/no/such/path");
    return paths;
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
