// The daemon's local API against a bare cpp-httplib server doing the same TLS work: mutual TLS
// with the same material, one small JSON answer per POST. A no-login query
// ("/zelvor/get-log-level") through our server and routing versus a fixed answer from a bare
// handler; with keep-alive (one TLS session for all requests) and without (a handshake per
// request). Reported: requests per second and the 99th-percentile latency.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "api_server.h"
#include "in_process_host.h"
#include "log.h"
#include "ssl_data.h"

namespace {

using namespace zelvor;

struct Servers {
    Servers() {
        char pattern[] = "/tmp/zelvor-api-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        std::filesystem::current_path(folder);
        SslSettings settings = SslSettings::InFolder(folder + "/tls");
        SetSslSettings(settings);
        MakeSslMaterial(settings);
        InitSslData();
        setUnitTest(true);  // keeps the log quiet
        ApiEndpoints::SetLocalPort(0);
        ApiEndpoints::SetCloud("127.0.0.1", 1);

        ours = std::make_shared<MockZelvord>();
        ours->SetUnitTestFlag(true);
        ours->SetUp();
        oursPort = HttpWorker::GetZelvordPort();

        bare = SslServerMaker(true).GetServer();
        bare->set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
            ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        });
        bare->Post("/zelvor/get-log-level", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(
                R"({"code":200000000,"isSuppressJsonLog":false,"logLevel":2,"message":"success","noConsoleLogForCli":true,"succeeded":true})",
                "application/json");
        });
        barePort = bare->bind_to_any_port("127.0.0.1");
        bareThread = std::thread([this] { bare->listen_after_bind(); });
        while (!bare->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Servers() {
        bare->stop();
        bareThread.join();
        ours->TearDown();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    std::string folder;
    std::shared_ptr<MockZelvord> ours;
    int oursPort = 0;
    std::shared_ptr<httplib::Server> bare;
    int barePort = 0;
    std::thread bareThread;
};

Servers &TheServers() {
    static Servers servers;
    return servers;
}

void Requests(benchmark::State &state, bool bareServer, bool keepAlive) {
    Servers &servers = TheServers();
    std::shared_ptr<const SslData> data = GetSslData();
    httplib::SSLClient client("127.0.0.1", bareServer ? servers.barePort : servers.oursPort,
                              data->clientCert(), data->clientPrivateKey());
    client.set_ca_cert_path(data->settings().caCertFile);
    client.enable_server_certificate_verification(true);
    client.set_keep_alive(keepAlive);
    client.set_tcp_nodelay(true);
    httplib::Headers headers = {{"IS_ZELVORD_WORKER", "x"}};
    std::vector<double> latencies;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto res = client.Post("/zelvor/get-log-level", headers, "null", "application/json");
        auto end = std::chrono::steady_clock::now();
        if (!res || res->status != 200) {
            state.SkipWithError("request failed");
            break;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
        state.counters["p50_us"] = latencies[latencies.size() / 2];
    }
}

void BM_Bare_KeepAlive(benchmark::State &state) {
    Requests(state, true, true);
}
void BM_Ours_KeepAlive(benchmark::State &state) {
    Requests(state, false, true);
}
void BM_Bare_NewConnection(benchmark::State &state) {
    Requests(state, true, false);
}
void BM_Ours_NewConnection(benchmark::State &state) {
    Requests(state, false, false);
}

BENCHMARK(BM_Bare_KeepAlive)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Ours_KeepAlive)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Bare_NewConnection)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Ours_NewConnection)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
