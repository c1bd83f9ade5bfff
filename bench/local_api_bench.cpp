// The daemon's local API against a bare cpp-httplib server doing the same TLS work: mutual TLS
// with the same material, one small JSON answer per POST. A no-login query
// ("/zelvor/get-log-level") through our server and routing versus a fixed answer from a bare
// handler; with keep-alive (one TLS session for all requests) and without (a handshake per
// request), the client being the library's own client side. Reported: requests per second and the
// 99th-percentile latency.
//
// Beside them, what one handshake costs the server (`server_us`, the time spent in its
// SSL_accept calls, one thread, in memory): with the daemon's RSA-2048 key or an ECDSA P-256
// key, for a client whose key share is in X25519, P-256, P-384 or the 2048-bit finite-field
// group (any of which a hello may choose where the server allows it), the client's certificate
// checked as the daemon checks it.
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

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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
    // The library's own client side, as the desktop program and the command-line tool use it.
    std::shared_ptr<httplib::SSLClient> made =
        SslClientMaker("127.0.0.1", bareServer ? servers.barePort : servers.oursPort, true, data)
            .GetClient();
    httplib::SSLClient &client = *made;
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

// A self-signed certificate for an ECDSA P-256 key, for the server side of the handshake.
struct EcdsaPair {
    EcdsaPair() : key(EVP_EC_gen("P-256")), cert(X509_new()) {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    ~EcdsaPair() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    EVP_PKEY *key;
    X509 *cert;
};

const char *const kGroups[] = {"X25519", "P-256", "P-384", "ffdhe2048"};

void BM_ServerHandshake(benchmark::State &state) {
    TheServers();  // the material
    std::shared_ptr<const SslData> data = GetSslData();
    static EcdsaPair ecdsa;
    const bool withEcdsa = state.range(0) == 1;
    const char *group = kGroups[state.range(1)];
    SSL_CTX *server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server, withEcdsa ? ecdsa.cert : data->serverCert());
    SSL_CTX_use_PrivateKey(server, withEcdsa ? ecdsa.key : data->serverPrivateKey());
    SSL_CTX_set_cert_store(server, data->NewCaStore());
    SSL_CTX_set_verify(server, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set1_groups_list(server, group);
    SSL_CTX *client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate(client, data->clientCert());
    SSL_CTX_use_PrivateKey(client, data->clientPrivateKey());
    if (withEcdsa)
        X509_STORE_add_cert(SSL_CTX_get_cert_store(client), ecdsa.cert);
    else
        SSL_CTX_load_verify_locations(client, data->settings().caCertFile.c_str(), nullptr);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set1_groups_list(client, group);
    double serverSeconds = 0;
    for (auto _ : state) {
        SSL *c = SSL_new(client);
        SSL *s = SSL_new(server);
        BIO *toServer = BIO_new(BIO_s_mem());
        BIO *toClient = BIO_new(BIO_s_mem());
        BIO_up_ref(toServer);
        BIO_up_ref(toClient);
        SSL_set_bio(c, toClient, toServer);
        SSL_set_bio(s, toServer, toClient);
        SSL_set_connect_state(c);
        SSL_set_accept_state(s);
        bool clientDone = false, serverDone = false;
        for (int round = 0; round < 8 && !(clientDone && serverDone); ++round) {
            if (!clientDone) clientDone = SSL_connect(c) == 1;
            if (!serverDone) {
                const auto start = std::chrono::steady_clock::now();
                serverDone = SSL_accept(s) == 1;
                serverSeconds +=
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
        }
        if (!clientDone || !serverDone) {
            state.SkipWithError("handshake failed");
            ERR_print_errors_fp(stderr);
            SSL_free(c);
            SSL_free(s);
            break;
        }
        SSL_free(c);
        SSL_free(s);
    }
    state.counters["server_us"] =
        state.iterations() ? serverSeconds * 1e6 / static_cast<double>(state.iterations()) : 0;
    state.SetLabel(std::string(withEcdsa ? "ECDSA P-256" : "RSA-2048") + ", share " + group);
    SSL_CTX_free(server);
    SSL_CTX_free(client);
}

BENCHMARK(BM_Bare_KeepAlive)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Ours_KeepAlive)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Bare_NewConnection)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Ours_NewConnection)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ServerHandshake)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
