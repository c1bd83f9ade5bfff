// What a burst of many users' hellos puts in front of another user's real request to the local
// API: 16 users hold 30 connections each, whose next flights (first hellos, or second hellos
// after the front's hello retry, each of which costs the server a signature) all go out at
// once; then a POST on a new connection through the library's own client side. Reported: the
// request's time (`median_ms`, `max_ms` over the rounds) beside the burst. The server is the
// daemon's local API server on loopback, in this process. Needs root (the burst's sockets are
// other users'); `BENCH_ROUNDS` sets the rounds (default 5).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "api_https_server.h"
#include "held_hellos.h"
#include "ssl_data.h"

namespace {

using namespace zelvor;
using Clock = std::chrono::steady_clock;

constexpr size_t kUsers = 16;
constexpr size_t kEach = 30;
constexpr uid_t kFirstUser = 21000;

using held_hellos::ConnectTo;

// The daemon's local API server with fresh material, answering POST /zelvor/hello.
struct Server {
    Server() {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        ::signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/zelvor-burst-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        settings = SslSettings::InFolder(folder + "/tls");
        MakeSslMaterial(settings);
        std::string error;
        data = SslData::Load(settings, error);
        server = std::dynamic_pointer_cast<ApiHttpsServer>(SslServerMaker(true, data).GetServer());
        server->Post("/zelvor/hello", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("hello", "text/plain");
        });
        port = server->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
        while (server->FrontCapacity() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Server() {
        server->stop();
        thread.join();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // A client of the daemon's client certificate, offering `groups`.
    SSL_CTX *Client(const char *groups) const {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_use_certificate(ctx, data->clientCert());
        SSL_CTX_use_PrivateKey(ctx, data->clientPrivateKey());
        SSL_CTX_load_verify_locations(ctx, settings.caCertFile.c_str(), nullptr);
        SSL_CTX_set1_groups_list(ctx, groups);
        return ctx;
    }

    std::string folder;
    SslSettings settings;
    std::shared_ptr<const SslData> data;
    std::shared_ptr<ApiHttpsServer> server;
    int port = 0;
    std::thread thread;
};

// The connections of the burst, each made as its user (a socket is the user's who made it).
std::vector<int> BurstSockets(int port) {
    std::vector<int> made;
    std::thread maker([&] {
        for (size_t user = 0; user < kUsers; ++user) {
            const int was = ::setfsuid(kFirstUser + static_cast<uid_t>(user));
            for (size_t i = 0; i < kEach; ++i) made.push_back(ConnectTo(port));
            ::setfsuid(was);
        }
    });
    maker.join();
    return made;
}

void BM_RequestAfterBurst(benchmark::State &state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root to make sockets of other users");
        return;
    }
    const bool second = state.range(0) == 1;
    static Server server;
    // A first key share in P-384, which the front does not take, makes it ask again.
    SSL_CTX *ctx = server.Client(second ? "P-384:X25519" : "X25519:P-256");
    const char *rounds = std::getenv("BENCH_ROUNDS");
    std::vector<double> times;
    for (auto _ : state) {
        for (int round = 0, n = rounds ? std::atoi(rounds) : 5; round < n; ++round) {
            const std::vector<int> sockets = BurstSockets(server.port);
            if (std::count(sockets.begin(), sockets.end(), -1) != 0) {
                state.SkipWithError("a connection of the burst failed");
                break;
            }
            auto client = SslClientMaker("127.0.0.1", server.port, true, server.data).GetClient();
            {
                const held_hellos::Flights burst(ctx, sockets, second);
                if (!burst.Ready() || !burst.SendAll()) {
                    state.SkipWithError("the burst could not be held");
                    break;
                }
                const auto start = Clock::now();
                const httplib::Result result = client->Post("/zelvor/hello", "", "text/plain");
                times.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                if (!result || result->status != 200) {
                    state.SkipWithError("the real request failed");
                    break;
                }
                // The burst is answered before the next round.
                while (burst.Answered() < sockets.size())
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            for (int fd : sockets) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    SSL_CTX_free(ctx);
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["max_ms"] = times.back();
    state.SetLabel(std::to_string(kUsers * kEach) + (second ? " second hellos" : " first hellos") +
                   " of " + std::to_string(kUsers) + " users");
}

}  // namespace

BENCHMARK(BM_RequestAfterBurst)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
