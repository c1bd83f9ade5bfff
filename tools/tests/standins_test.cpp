// The companion stand-ins accept what the daemon hands them, refuse what it never would, and
// stop on the interrupt signal that the daemon sends to their process group.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "process.h"

using TinyProcessLib::Process;
namespace fs = std::filesystem;

namespace {

struct Output {
    std::mutex m;
    std::string text;
    Process::reader_type reader() {
        return [this](const char *b, size_t n) {
            std::lock_guard<std::mutex> lock(m);
            text.append(b, n);
        };
    }
    std::string get() {
        std::lock_guard<std::mutex> lock(m);
        return text;
    }
};

// Waits until the child wrote `needle` or ended (the bound is a guard for a loaded machine).
bool wait_for(Output &out, Process &p, const std::string &needle) {
    for (int i = 0; i < 6000; ++i) {
        if (out.get().find(needle) != std::string::npos) return true;
        int st;
        if (p.try_get_exit_status(st)) return out.get().find(needle) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const char *kClientConfig =
    R"({"dns":{"final":"dns_bootstrap","servers":[{"server":"8.8.8.8","server_port":53,"tag":"dns_bootstrap","type":"udp"}],"strategy":"prefer_ipv4"},"inbounds":[{"address":["172.19.0.1/30"],"auto_route":true,"interface_name":"tun99","mtu":1400,"stack":"system","strict_route":true,"tag":"tun-in","type":"tun"}],"log":{"level":"error","timestamp":true},"outbounds":[{"method":"aes-256-gcm","password":"s3cret-pass","server":"10.1.2.3","server_port":8388,"tag":"proxy_10_1_2_3","type":"shadowsocks"},{"tag":"direct","type":"direct"}],"route":{"auto_detect_interface":true,"default_domain_resolver":"dns_bootstrap","final":"direct","rules":[{"action":"sniff"}]}})";

// A killed orphan may wait as a zombie for its new parent: it no longer runs.
bool is_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

TEST(TunnelStandIn, RunsOnValidConfigurationUntilInterrupted) {
    Output err;
    Process p({ZELVOR_TUNNEL_BIN, "data"}, "", nullptr, err.reader(), true);
    ASSERT_GT(p.get_id(), 0);
    ASSERT_TRUE(p.write(std::string(kClientConfig) + "\n"));
    p.close_stdin();
    ASSERT_TRUE(wait_for(err, p, "running with")) << err.get();
    EXPECT_NE(err.get().find("tun99"), std::string::npos);
    EXPECT_EQ(err.get().find("s3cret-pass"), std::string::npos) << "password logged";
    int st;
    EXPECT_FALSE(p.try_get_exit_status(st)) << "stand-in ended before it was stopped";
    p.kill();  // SIGINT to the process group, as the daemon stops it
    EXPECT_EQ(p.get_exit_status(), 0);
}

TEST(TunnelStandIn, RefusesBadInput) {
    const struct {
        std::vector<std::string> args;
        std::string input;
        int status;
        const char *message;
    } cases[] = {
        {{ZELVOR_TUNNEL_BIN, "data"}, "not json", 1, "not JSON"},
        {{ZELVOR_TUNNEL_BIN, "data"},
         R"({"log":{},"outbounds":[{"type":"direct","tag":"d"}]})",
         1,
         "missing \"inbounds\""},
        {{ZELVOR_TUNNEL_BIN, "data"},
         R"({"log":{},"inbounds":[{"type":"tun"}],"outbounds":[]})",
         1,
         "\"type\" and \"tag\""},
        {{ZELVOR_TUNNEL_BIN}, "{}", 2, "usage"},
        // A host name or an IPv6 server given "/32" is no CIDR.
        {{ZELVOR_TUNNEL_BIN, "data"},
         R"({"log":{},"inbounds":[{"type":"tun","tag":"t"}],"outbounds":[{"type":"direct","tag":"d"}],)"
         R"("route":{"final":"d","rules":[{"ip_cidr":["proxy.example/32"],"outbound":"d"}]}})",
         1,
         "is not an address/prefix"},
        {{ZELVOR_TUNNEL_BIN, "data"},
         R"({"log":{},"inbounds":[{"type":"tun","tag":"t"}],"outbounds":[{"type":"direct","tag":"d"}],)"
         R"("route":{"final":"d","rules":[{"type":"logical","rules":[{"ip_cidr":["2001:db8::1/32"]}]}]}})",
         1,
         "is not an address/prefix"},
        {{ZELVOR_TUNNEL_BIN, "data"},
         R"({"log":{},"inbounds":[{"type":"shadowsocks","tag":"s","listen":"any"}],)"
         R"("outbounds":[{"type":"direct","tag":"d"}]})",
         1,
         "must be an address"},
    };
    // A stand-in that refuses its arguments ends before reading its input; writing to it must
    // fail rather than end this test.
    ::signal(SIGPIPE, SIG_IGN);
    for (const auto &c : cases) {
        Output err;
        Process p(c.args, "", nullptr, err.reader(), true);
        p.write(c.input);
        p.close_stdin();
        EXPECT_EQ(p.get_exit_status(), c.status) << c.input;
        EXPECT_NE(err.get().find(c.message), std::string::npos) << err.get();
    }
}

TEST(ProxyStandIn, AcceptsTheDaemonsFormsAndRefusesOthers) {
    fs::path dir = fs::temp_directory_path() / ("zelvor-proxy-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {"log\nauth none\nallow *\nsocks -p1080\nproxy -p8080\n\n", true},
        {"log\nauth iponly\nallow * * a.example,b.example\nparent 1000 socks5+ 10.0.0.2 1080\n"
         "parent 1000 connect+ 10.0.0.2 8080\nallow\nproxy -a -p13355\nsocks -a -p13366\n",
         true},
        {"log\nauth none\nallow *\n", false},                 // no listener
        {"log\nauth none\nsocks -p99999\n", false},           // port out of range
        {"log\nauth none\nsocks -p1080\nrm -rf /\n", false},  // unknown directive
    };
    for (const auto &c : cases) {
        fs::path cfg = dir / "server.cfg.test";
        std::ofstream(cfg) << c.text;
        Output err;
        Process p({ZELVOR_PROXY_BIN, cfg.string()}, "", nullptr, err.reader(), false);
        if (c.accepted) {
            ASSERT_TRUE(wait_for(err, p, "running:")) << c.text << err.get();
            p.kill();
            EXPECT_EQ(p.get_exit_status(), 0);
        } else {
            EXPECT_EQ(p.get_exit_status(), 1) << c.text;
        }
    }
    fs::remove_all(dir);
}

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    Output out;
    const std::string tricky = "a b; echo injected $(id) `id` 'q' \"d\"";
    Process p({"printf", "%s|", tricky, "second"}, "", out.reader(), nullptr);
    EXPECT_EQ(p.get_exit_status(), 0);
    EXPECT_EQ(out.get(), tricky + "|second|");
}

TEST(Process, KillReachesTheWholeProcessGroupAndStatusIsReported) {
    Output out;
    // The shell starts a grandchild; killing the group must end it too.
    // (A grandchild that survived would sleep far beyond the wait for its end below.)
    Process p({"sh", "-c", "sleep 300 & echo $!; wait"}, "", out.reader(), nullptr);
    std::string pid_text;
    for (int i = 0; i < 6000 && pid_text.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid_text = out.get();
    }
    pid_t grandchild = std::stoi(pid_text);
    p.kill(true);
    EXPECT_EQ(p.get_exit_status(), 128 + SIGKILL);
    bool gone = false;
    for (int i = 0; i < 6000 && !gone; ++i) {
        gone = ::kill(grandchild, 0) != 0 || is_zombie(grandchild);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived the group kill";
}

TEST(Process, MissingProgramAndExitCodes) {
    Process missing({"/nonexistent/zelvor-nothing"});
    EXPECT_EQ(missing.get_id(), 0);
    EXPECT_EQ(missing.get_exit_status(), -1);
    Process three({"sh", "-c", "exit 3"});
    EXPECT_EQ(three.get_exit_status(), 3);
}

TEST(Process, AnotherThreadCanEndTheChildWhileOneWaits) {
    const struct {
        std::vector<std::string> args;
        bool open_stdin;
        bool kill;  // else close standard input
        int status;
    } cases[] = {
        {{"sleep", "30"}, false, true, 128 + SIGKILL},
        {{"cat"}, true, false, 0},
    };
    for (const auto &c : cases) {
        Output out;
        Process p(c.args, "", out.reader(), nullptr, c.open_stdin);
        std::atomic<int> status{-2};
        std::thread waiter([&] { status = p.get_exit_status(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the waiter block
        const auto begin = std::chrono::steady_clock::now();
        if (c.kill) {
            p.kill(true);
        } else {
            p.close_stdin();
        }
        waiter.join();
        EXPECT_EQ(status, c.status) << c.args[0];
        // Far below the 30 s of the sleep, which a wait not ended by the kill would take.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20)) << c.args[0];
    }
}
