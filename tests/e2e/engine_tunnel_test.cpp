// Two engine instances, one per network namespace, started from their JSON start
// configurations in this process, carry IPv4 and IPv6 traffic between their tun devices and
// reach a network routed behind one of them.
//
//   [ns 0]                                         [ns 1]
//   zs_tun0 10.77.0.1/24 fd77::1                   zs_tun1 10.77.0.2/24 fd77::2
//   node 1, UDP 9101                               node 2, UDP 9102
//   eth0 10.99.0.1 ============ veth ============ eth0 10.99.0.2
//   route 10.88.0.0/24 via zs_tun0                 lo 10.88.0.1/24 (the subnet behind node 2)
//
// The instances speak without encryption ("crypto": "none"); the peers' node frames are signed
// with Ed25519 keys made here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "temp_dir.h"
#include "vyn_engine.h"

using zelvor::test::NetnsTopology;

namespace {

struct Keys {
    std::string priv, pub;
};

Keys node_keys() {
    char priv_hex[129], pub_hex[65];
    if (make_keys(priv_hex, pub_hex) != 0) return {};
    return {priv_hex, pub_hex};
}

// The start configuration of node `self` (1 or 2) of the pair.
std::string config(int self, const Keys keys[2], const std::string &peer_ip,
                   const std::string &folder) {
    const int peer = 3 - self;
    auto route = [&](int n) {
        return "{\"node-id\": \"" + std::to_string(n) + "\", \"tun-ipv4\": \"10.77.0." +
               std::to_string(n) +
               "\", \"tun-ipv4-netmask\": \"255.255.255.0\", \"tun-ipv6\": \"fd77::" +
               std::to_string(n) +
               "\", \"tun-ipv6-prefix-len\": \"96\", \"channel-public-key\": \"" + keys[n - 1].pub +
               "\"}";
    };
    return "{\"node-conf\": {\"nodeid\": \"" + std::to_string(self) + "\", \"listen\": \"910" +
           std::to_string(self) + "\", \"crypto\": \"none\", \"ctl-block\": \"" + folder + "/vyn" +
           std::to_string(self) + ".map\", \"max-routes\": \"16\", " +
           "\"channel-private-key\": \"" + keys[self - 1].priv + "\", \"channel-public-key\": \"" +
           keys[self - 1].pub +
           "\", \"index-worker\": \"off\", \"index-service-worker\": \"off\", "
           "\"pkt-tracer-worker\": \"off\", \"discover-in-lan-worker\": \"off\", "
           "\"reassembly-worker\": \"off\"}, \"route-conf\": [" +
           route(1) + ", " + route(2) + "], \"address-conf\": [{\"attribute\": \"n\", " +
           "\"node-id\": \"" + std::to_string(peer) + "\", \"address-v4\": \"" + peer_ip +
           "\", \"port\": \"910" + std::to_string(peer) +
           "\"}], \"subnet-conf\": [{\"subnet-v4\": \"10.88.0.0\", \"subnet-v4-netmask\": "
           "\"255.255.255.0\", \"local-subnet\": " +
           (self == 2 ? "true" : "false") + ", \"via-node-id\": \"2\"}]}";
}

bool ping(const NetnsTopology &topo, int host, const std::string &address, int count = 1) {
    std::vector<std::string> argv = {"ping"};
    if (address.find(':') != std::string::npos) argv.push_back("-6");
    argv.insert(argv.end(), {"-c", std::to_string(count), "-W", "2", "-i", "0.2", address});
    return topo.run(host, argv) == 0;
}

// Pseudo-random bytes that both ends can make.
void fill(std::vector<uint8_t> &buf, uint64_t &state) {
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        memcpy(&buf[i], &state, 8);
    }
}

using Digest = std::array<uint8_t, 32>;

struct Received {
    uint64_t bytes = 0;
    Digest digest{};
    bool ok = false;
};

void set_timeouts(int fd) {
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

class EngineTunnel : public testing::Test {
  protected:
    void SetUp() override {
        ZELVOR_REQUIRE_ROOT();
        m_topo = std::make_unique<NetnsTopology>(2);
        ASSERT_EQ(m_topo->run(1, {"ip", "addr", "add", "10.88.0.1/24", "dev", "lo"}), 0);
        const Keys keys[2] = {node_keys(), node_keys()};
        for (int self = 1; self <= 2; ++self) {
            NetnsTopology::Enter enter(*m_topo, self - 1);
            const std::string text =
                config(self, keys, m_topo->host(2 - self).ipv4, m_folder.path());
            int64_t index = -1;
            ASSERT_EQ(start_vyn(text.c_str(), &index), 0) << text;
            m_index[self - 1] = index;
        }
        // The peers confirm each other's paths with their first node frames.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ping(*m_topo, 0, "10.77.0.2") && std::chrono::steady_clock::now() < until) {
        }
    }
    void TearDown() override {
        for (int64_t &index : m_index) {
            if (index >= 0) {
                EXPECT_EQ(stop_vyn(static_cast<uint64_t>(index)), 0);
            }
            index = -1;
        }
        m_topo.reset();
    }

    TempDir m_folder;
    std::unique_ptr<NetnsTopology> m_topo;
    int64_t m_index[2] = {-1, -1};
};

TEST_F(EngineTunnel, PingBothWaysOverIpv4AndIpv6AndIntoTheRoutedSubnet) {
    EXPECT_TRUE(ping(*m_topo, 0, "10.77.0.2", 3));
    EXPECT_TRUE(ping(*m_topo, 1, "10.77.0.1", 3));
    EXPECT_TRUE(ping(*m_topo, 0, "fd77::2", 3));
    EXPECT_TRUE(ping(*m_topo, 1, "fd77::1", 3));
    EXPECT_TRUE(ping(*m_topo, 0, "10.88.0.1", 3));
}

TEST_F(EngineTunnel, HundredMegabytesOfTcpArriveIntact) {
    constexpr uint64_t kTotal = 100ull << 20;
    constexpr uint16_t kPort = 5201;
    std::mutex mu;
    std::condition_variable cv;
    bool listening = false;
    Received got;
    std::thread server([&] {
        NetnsTopology::Enter enter(*m_topo, 1);
        const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kPort);
        inet_pton(AF_INET, "10.77.0.2", &sa.sin_addr);
        const bool bound =
            bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(ls, 1) == 0;
        {
            std::lock_guard<std::mutex> lock(mu);
            listening = true;
        }
        cv.notify_all();
        if (!bound) {
            close(ls);
            return;
        }
        set_timeouts(ls);
        const int fd = accept(ls, nullptr, nullptr);
        close(ls);
        if (fd < 0) return;
        set_timeouts(fd);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        std::vector<uint8_t> buf(1 << 16);
        for (;;) {
            const ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0) {
                got.ok = n == 0;
                break;
            }
            EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
            got.bytes += static_cast<uint64_t>(n);
        }
        EVP_DigestFinal_ex(md, got.digest.data(), nullptr);
        EVP_MD_CTX_free(md);
        close(fd);
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return listening; });
    }

    // The client sends from node 1's side; the server thread is joined on every path.
    Digest sent{};
    const auto began = std::chrono::steady_clock::now();
    std::string failure;
    {
        NetnsTopology::Enter enter(*m_topo, 0);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        set_timeouts(fd);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kPort);
        inet_pton(AF_INET, "10.77.0.2", &sa.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            failure = std::string("connect: ") + strerror(errno);
        } else {
            EVP_MD_CTX *md = EVP_MD_CTX_new();
            EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
            std::vector<uint8_t> buf(1 << 20);
            uint64_t state = 0x9e3779b97f4a7c15ull;
            for (uint64_t done = 0; done < kTotal && failure.empty(); done += buf.size()) {
                fill(buf, state);
                EVP_DigestUpdate(md, buf.data(), buf.size());
                for (size_t off = 0; off < buf.size() && failure.empty();) {
                    const ssize_t w = write(fd, buf.data() + off, buf.size() - off);
                    if (w <= 0)
                        failure = std::string("write: ") + strerror(errno);
                    else
                        off += static_cast<size_t>(w);
                }
            }
            EVP_DigestFinal_ex(md, sent.data(), nullptr);
            EVP_MD_CTX_free(md);
            shutdown(fd, SHUT_WR);
        }
        server.join();
        close(fd);
    }
    ASSERT_EQ(failure, "");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::cout << "[ figures  ] 100 MB over the tunnel in " << seconds << " s ("
              << (kTotal * 8 / 1e6) / seconds << " Mbit/s)\n";
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.bytes, kTotal);
    EXPECT_EQ(got.digest, sent);
}

}  // namespace
