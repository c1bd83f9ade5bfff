// Engine instances in a network namespace of their own: slots, refusals, the command pipe, a
// failure of one instance that leaves the process and its other instances alone, and start and
// stop cycles that leave no thread, descriptor, tun device or memory behind.
//
//   [ns 0] zs_tun0 .. zs_tun31 (one tun device per running instance, no peers), eth0 to ns 1
//   [ns 1] unused
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "netns.h"
#include "temp_dir.h"
#include "vyn_command_pipe.h"
#include "vyn_engine.h"
#include "vyn_instance.h"

using zelvor::test::NetnsTopology;

// The heap figure means nothing under AddressSanitizer, which checks for leaks itself.
#if defined(__SANITIZE_ADDRESS__)
#define VYN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYN_TEST_ASAN 1
#endif
#endif
#ifndef VYN_TEST_ASAN
#define VYN_TEST_ASAN 0
#endif

namespace {

int count_entries(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

// A start configuration of instance n: node 100 + n on port 9200 + n with tun address
// 10.60.n.1/24, alone in its network. Extra node-conf members may replace the defaults.
std::string config(const TempDir &dir, int n, const std::string &extra = "",
                   const std::string &sections = "") {
    const std::string id = std::to_string(100 + n);
    return "{\"node-conf\": {\"nodeid\": \"" + id + "\", \"listen\": \"" +
           std::to_string(9200 + n) + "\", \"ctl-block\": \"" + dir.file("vyn" + id + ".map") +
           "\", \"max-routes\": \"8\", \"crypto\": \"none\", \"index-worker\": \"off\", "
           "\"index-service-worker\": \"off\", \"pkt-tracer-worker\": \"off\", "
           "\"discover-in-lan-worker\": \"off\", \"reassembly-worker\": \"off\"" +
           (extra.empty() ? "" : ", " + extra) + "}, \"route-conf\": [{\"node-id\": \"" + id +
           "\", \"tun-ipv4\": \"10.60." + std::to_string(n) +
           ".1\", \"tun-ipv4-netmask\": \"255.255.255.0\"}], \"address-conf\": []" + sections + "}";
}

// errno right after the last start_vyn.
int start_cause = 0;

int64_t start(const std::string &text, std::string *printed = nullptr) {
    int64_t index = -2;
    testing::internal::CaptureStdout();
    const int rc = start_vyn(text.c_str(), &index);
    start_cause = errno;
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    EXPECT_EQ(rc == 0, index >= 0) << out;
    return rc == 0 ? index : -1;
}

bool interface_exists(const char *name) {
    return if_nametoindex(name) != 0;
}

class Instances : public testing::Test {
  protected:
    void SetUp() override {
        if (!zelvor::test::running_as_root()) GTEST_SKIP() << "needs root (tun devices)";
        m_topo = std::make_unique<NetnsTopology>(2);
        m_enter = std::make_unique<NetnsTopology::Enter>(*m_topo, 0);
    }
    void TearDown() override {
        for (uint64_t i = 0; i < VYN_MAX_INSTANCES; ++i) {
            if (vyn_instance_state(i) == VYN_INSTANCE_RUNNING) stop_vyn(i);
        }
        m_enter.reset();
        m_topo.reset();
    }
    TempDir m_dir;
    std::unique_ptr<NetnsTopology> m_topo;
    std::unique_ptr<NetnsTopology::Enter> m_enter;
};

TEST_F(Instances, SlotsNamesAndCollisions) {
    ASSERT_EQ(start(config(m_dir, 0)), 0);
    EXPECT_STREQ(vyn_instances[0].if_name, "zs_tun0");
    EXPECT_EQ(vyn_instances[0].node_id, 100u);
    EXPECT_EQ(vyn_instances[0].listen_port, 9200);
    EXPECT_TRUE(interface_exists("zs_tun0"));
    int up = 0;
    EXPECT_EQ(check_interface_status(0, &up), 0);
    EXPECT_EQ(up, 1);

    // The next free default name, and the port of every listen form.
    ASSERT_EQ(start(config(m_dir, 1, "\"listen\": \"[:::9301]\"")), 1);
    EXPECT_STREQ(vyn_instances[1].if_name, "zs_tun1");
    EXPECT_EQ(vyn_instances[1].listen_port, 9301);
    ASSERT_EQ(start(config(m_dir, 2, "\"listen\": \"0.0.0.0:9302\"")), 2);
    EXPECT_EQ(vyn_instances[2].listen_port, 9302);

    struct Case {
        std::string text;
        const char *printed;
    } refused[] = {
        {config(m_dir, 0, "\"listen\": \"9400\", \"ifname\": \"other0\""),
         "[ERROR] Current node is already in use 100"},
        {config(m_dir, 5, "\"listen\": \"9200\""), "[ERROR] Port is already in use  9200"},
        {config(m_dir, 5, "\"ifname\": \"zs_tun1\""),
         "[ERROR] Tun interface name is already in use zs_tun1"},
        {"{\"node-conf\": ", "Invalid JSON format string...."},
    };
    for (const Case &tc : refused) {
        std::string out;
        EXPECT_EQ(start(tc.text, &out), -1);
        EXPECT_NE(out.find(tc.printed), std::string::npos) << out;
    }

    // A stop frees the slot and everything the instance held; the same start works again.
    EXPECT_EQ(stop_vyn(0), 0);
    EXPECT_EQ(vyn_instances[0].state, VYN_INSTANCE_FREE);
    EXPECT_EQ(vyn_instances[0].node_id, UINT64_MAX);
    EXPECT_EQ(vyn_instances[0].listen_port, -1);
    EXPECT_STREQ(vyn_instances[0].if_name, "");
    EXPECT_FALSE(interface_exists("zs_tun0"));
    EXPECT_EQ(check_interface_status(0, &up), -1);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(stop_vyn(0), -1);
    EXPECT_EQ(stop_vyn(VYN_MAX_INSTANCES), -1);
    EXPECT_EQ(start(config(m_dir, 0)), 0);
}

TEST_F(Instances, ThirtyThreeStartsFillTheTableAndTheLastIsRefused) {
    for (int n = 0; n < VYN_MAX_INSTANCES; ++n) ASSERT_EQ(start(config(m_dir, n)), n);
    std::string out;
    EXPECT_EQ(start(config(m_dir, 40), &out), -1);
    EXPECT_NE(out.find("Failed to create vyn index"), std::string::npos) << out;
    for (int n = VYN_MAX_INSTANCES - 1; n >= 0; --n) EXPECT_EQ(stop_vyn(n), 0);
}

TEST_F(Instances, CommandPipeAnswersEveryRequest) {
    ASSERT_EQ(start(config(m_dir, 0)), 0);
    const int out = vyn_instances[0].api_pipefd[1], in = vyn_instances[0].reply_pipefd[0];
    auto send = [out](int32_t type, const char *json) {
        uint8_t raw[VYN_API_HEADER_SIZE];
        std::vector<uint8_t> body;
        if (json) {
            vyn_apimessage msg{};
            msg.type = type;
            msg.json = const_cast<char *>(json);
            body.resize(vyn_apimessage_packed_size(&msg));
            pack_apimessage(&msg, body.data());
        }
        const vyn_apihdr hdr{type, static_cast<int32_t>(body.size())};
        pack_apihdr(&hdr, raw);
        ASSERT_TRUE(vyn_api_write_all(out, raw, sizeof raw));
        if (!body.empty()) {
            ASSERT_TRUE(vyn_api_write_all(out, body.data(), body.size()));
        }
    };
    auto reply = [in](int32_t *type) {
        uint8_t raw[VYN_API_HEADER_SIZE];
        vyn_apimessage msg{};
        EXPECT_EQ(readPayload(sizeof raw, raw, in), static_cast<ssize_t>(sizeof raw));
        vyn_apihdr hdr;
        unpack_apihdr(raw, &hdr);
        *type = hdr.type;
        std::vector<uint8_t> body(static_cast<size_t>(hdr.size));
        EXPECT_EQ(readPayload(body.size(), body.data(), in), hdr.size);
        EXPECT_EQ(unpack_apimessage(body.data(), body.size(), &msg), 0);
        return msg;
    };
    // Ignored headers get no reply and do not upset the stream: an unknown type with a message,
    // and a header-only request sent with one; then two requests that are answered.
    send(4, "{}");
    send(VYN_API_GET_JSON_CONFIG, "{}");
    send(VYN_API_UPDATE_ROUTE_CONF, "not json");
    send(VYN_API_GET_VERSION_CONFIG, nullptr);
    int32_t type = 0;
    vyn_apimessage bad = reply(&type);
    EXPECT_EQ(type, VYN_API_UPDATE_ROUTE_CONF + 1);
    EXPECT_EQ(bad.status, -1);
    EXPECT_STREQ(bad.text, "Invalid JSON string");
    vyn_apimessage_free(&bad);
    vyn_apimessage later = reply(&type);
    EXPECT_EQ(type, VYN_API_GET_VERSION_CONFIG + 1);
    EXPECT_EQ(later.status, 0);
    EXPECT_STREQ(later.text, "");
    EXPECT_NE(strstr(later.json, "\"route-conf-version\": \"Version None\""), nullptr)
        << later.json;
    vyn_apimessage_free(&later);
    EXPECT_EQ(stop_vyn(0), 0);
}

// A second instance never shares the UDP port of the first: the check compares the port an
// instance binds (the default one when "listen" is absent), and listen sockets bind without
// SO_REUSEADDR, so a port another program holds, even one that allows reuse, fails the start.
TEST_F(Instances, ASecondInstanceOnABoundPortIsRefused) {
    auto without_listen = [this](int n) {
        std::string text = config(m_dir, n);
        const std::string member = "\"listen\": \"" + std::to_string(9200 + n) + "\", ";
        text.erase(text.find(member), member.size());
        return text;
    };
    ASSERT_EQ(start(without_listen(0)), 0);
    EXPECT_EQ(vyn_instances[0].listen_port, 9001);
    std::string out;
    EXPECT_EQ(start(without_listen(1), &out), -1);
    EXPECT_NE(out.find("[ERROR] Port is already in use  9001"), std::string::npos) << out;
    EXPECT_EQ(start(config(m_dir, 2, "\"listen\": \"9001\"")), -1);

    const int foreign = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(foreign, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9251);
    ASSERT_EQ(bind(foreign, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(start(config(m_dir, 3, "\"listen\": \"0.0.0.0:9251\"")), -1);
    EXPECT_EQ(vyn_instance_state(1), VYN_INSTANCE_FREE);
    close(foreign);
    // Instance 0 holds the default port on IPv6 too, which instance 3 would bind.
    EXPECT_EQ(stop_vyn(0), 0);
    EXPECT_EQ(start(config(m_dir, 3, "\"listen\": \"0.0.0.0:9251\"")), 0);
}

TEST_F(Instances, AFailedStartFailsThatInstanceOnly) {
    ASSERT_EQ(start(config(m_dir, 0)), 0);
    // A UDP port taken by someone else.
    const int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9250);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // A folder with no room for the control block: its pages would fault at the first write.
    const std::string small = m_dir.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k"), 0) << strerror(errno);
    const int threads = count_entries("/proc/self/task");
    const int fds = count_entries("/proc/self/fd");

    struct Case {
        const char *name;
        std::string text;
        const char *printed;
        int cause;  // errno after the failed start: the cause, when the engine knows it
    } cases[] = {
        {"tun that cannot be created", config(m_dir, 1, "\"ifname\": \"eth0\""), "", 0},
        {"control block that cannot be made",
         config(m_dir, 1, "\"ctl-block\": \"" + m_dir.file("no/such/dir/x.map") + "\""), "",
         ENOENT},
        {"control block on a full file system",
         config(m_dir, 1, "\"ctl-block\": \"" + small + "/x.map\""), "No space left on device",
         ENOSPC},
        {"unknown route module", config(m_dir, 1, "\"pf-route\": \"pf_nothing\""), "", 0},
        {"socket that does not bind", config(m_dir, 1, "\"listen\": \"0.0.0.0:9250\""), "", 0},
        {"bad local key",
         config(m_dir, 1, "\"channel-private-key\": \"" + std::string(128, 'z') + "\""), "", 0},
        {"lite network without the local node", config(m_dir, 1, "\"litemode\": \"on\""),
         "miss local_node[101] is NULL", 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string out;
        errno = EINTR;  // whatever came before the start is not taken for its cause
        EXPECT_EQ(start(tc.text, &out), -1);
        EXPECT_EQ(start_cause, tc.cause) << strerror(start_cause);
        EXPECT_NE(out.find(tc.printed), std::string::npos) << out;
        EXPECT_EQ(vyn_instance_state(1), VYN_INSTANCE_FREE);
        EXPECT_EQ(count_entries("/proc/self/task"), threads);
        EXPECT_EQ(count_entries("/proc/self/fd"), fds);
        EXPECT_FALSE(interface_exists("zs_tun1"));
    }
    close(taken);
    umount2(small.c_str(), MNT_DETACH);
    // The first instance runs on, and the slot the failures had is taken by the next start.
    int up = 0;
    EXPECT_EQ(check_interface_status(0, &up), 0);
    EXPECT_EQ(up, 1);
    EXPECT_EQ(start(config(m_dir, 1)), 1);
}

TEST_F(Instances, TwoHundredStartsAndStopsLeaveNothingBehind) {
    auto cycle = [this](int n) {
        const int64_t index = start(config(m_dir, n % 4));
        ASSERT_EQ(index, 0);
        ASSERT_EQ(stop_vyn(0), 0);
    };
    for (int n = 0; n < 5; ++n) cycle(n);
    const int threads = count_entries("/proc/self/task");
    const int fds = count_entries("/proc/self/fd");
    const size_t heap = mallinfo2().uordblks;
    for (int n = 0; n < 200; ++n) {
        cycle(n);
        if (HasFatalFailure()) return;
    }
    const int threads_after = count_entries("/proc/self/task");
    const int fds_after = count_entries("/proc/self/fd");
    const size_t heap_after = mallinfo2().uordblks;
    std::cout << "[ figures  ] 200 start/stop cycles: threads " << threads << " -> "
              << threads_after << ", descriptors " << fds << " -> " << fds_after << ", heap in use "
              << heap << " -> " << heap_after << " bytes\n";
    EXPECT_EQ(threads_after, threads);
    EXPECT_EQ(fds_after, fds);
#if !VYN_TEST_ASAN
    // A leak of one block per cycle would show as 200 blocks; allocator caches stay below this.
    EXPECT_LT(heap_after, heap + 64 * 1024);
#endif
    EXPECT_FALSE(interface_exists("zs_tun0"));
}

}  // namespace
