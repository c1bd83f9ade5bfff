// The tunnel companion: endpoints chosen from the connected networks, the documents made of
// them (checked by the companion stand-in), and its launch and stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "misc_util.h"
#include "process.h"
#include "session.h"
#include "session_fixtures.h"
#include "sys_info_linux.h"
#include "zelvor_tunnel.h"

namespace zelvor {
namespace {

using nlohmann::json;

// Builds an endpoint that passes validation, so that a test can change just the field it is about.
// Neither address family is marked; callers set forIpv4 or forIpv6 themselves.
TunnelMeta Meta(const std::string &server, std::vector<std::string> suffixes = {"example.org"}) {
    TunnelMeta meta;
    meta.protocol = "ss";
    meta.server = server;
    meta.serverPort = 18899;
    meta.password = "pw";
    meta.method = "chacha20-ietf-poly1305";
    meta.domainSuffixes = std::move(suffixes);
    return meta;
}

// Starts from an empty object that the generator fills in. The generator reports problems as text,
// empty on success, and that text is dropped unless the caller passes errorOut.
json Make(bool dualStack, const std::vector<TunnelMeta> &proxy, const std::vector<TunnelMeta> &dns,
          std::string *errorOut = nullptr) {
    json document = json::object();
    const std::string error = ZelvorTunnel::GetTunnelJson(dualStack, proxy, dns, document);
    if (errorOut) *errorOut = error;
    return document;
}

// Whether the companion stand-in accepts the document (it runs until interrupted).
bool StandInAccepts(const json &document, std::string *why) {
    // The output and its mutex are declared before the process so that they outlive the callback
    // that uses them.
    std::string output;
    std::mutex m;
    // The null handler leaves standard output unread; the awaited line is taken from standard
    // error. The last argument opens standard input, which the write below needs.
    TinyProcessLib::Process p(
        {ZELVOR_TUNNEL_BIN, "data"}, "", nullptr,
        [&](const char *b, size_t n) {
            // The callback runs on a reader thread of the process library while the loop below
            // searches the same string.
            std::lock_guard<std::mutex> lock(m);
            output.append(b, n);
        },
        true);
    p.write(document.dump() + "\n");
    // Closing the input marks the end of the document for the reader.
    p.close_stdin();
    // At most 6000 rounds of 10 ms, about a minute.
    for (int i = 0; i < 6000; ++i) {  // a guard: ends with the line or the program
        {
            std::lock_guard<std::mutex> lock(m);
            if (output.find("running with") != std::string::npos) break;
        }
        int status;
        // A program that ends early, for instance after refusing the document, needs no further
        // waiting.
        if (p.try_get_exit_status(status)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without force this is an interrupt, which lets the program finish in its own way and return
    // a meaningful exit code.
    p.kill(false);
    const int status = p.get_exit_status();
    std::lock_guard<std::mutex> lock(m);
    *why = output;
    // Both signs are required: the line shows that the document was taken, and the zero status
    // shows that the interrupt led to a clean end.
    return status == 0 && output.find("running with") != std::string::npos;
}

TEST(TunnelConfig, ClientDocumentRoutesAndDns) {
    // One endpoint per address family plus one given by name, which is marked for neither family.
    TunnelMeta v4 = Meta("10.0.0.5"), v6 = Meta("2001:db8::1"), host = Meta("proxy.example");
    v4.forIpv4 = true;
    v6.forIpv6 = true;
    TunnelMeta dnsIp = Meta("10.0.0.5", {"corp.example"}), dnsHost = Meta("dns.example");
    // Without dual stack the IPv6 endpoint still gets its direct rule but no outbound: the three
    // outbounds are direct, the IPv4 proxy and the named proxy.
    const json single = Make(false, {v4, v6, host}, {dnsIp, dnsHost});
    const json &rules = single["route"]["rules"];
    // The proxy hosts themselves leave directly, each in the form its kind of address needs.
    EXPECT_EQ(rules[3], json::parse(R"({"ip_cidr": ["10.0.0.5/32"], "outbound": "direct"})"));
    EXPECT_EQ(rules[4], json::parse(R"({"ip_cidr": ["2001:db8::1/128"], "outbound": "direct"})"));
    EXPECT_EQ(rules[5], json::parse(R"({"domain": ["proxy.example"], "outbound": "direct"})"));
    EXPECT_EQ(single["outbounds"].size(), 3u);  // no IPv6 outbound without dual stack
    EXPECT_EQ(single["inbounds"][0]["address"], json({"172.19.0.1/30"}));
    const json &servers = single["dns"]["servers"];
    EXPECT_EQ(servers[1]["tag"], "dns_10_0_0_5");
    EXPECT_EQ(servers[1]["server"], "8.8.8.8");
    // Lookups travel through the outbound of the same host, and the last rule sends connections
    // for corp.example the same way.
    EXPECT_EQ(servers[1]["detour"], "proxy_10_0_0_5");
    EXPECT_EQ(servers[2]["type"], "https");
    EXPECT_EQ(servers[2]["domain_resolver"], "dns_bootstrap");
    EXPECT_EQ(rules.back(),
              json::parse(R"({"domain_suffix": ["corp.example"], "outbound": "proxy_10_0_0_5"})"));

    const json dual = Make(true, {v4, v6}, {});
    // An empty DNS list leaves the whole section out, not an empty one.
    EXPECT_FALSE(dual.contains("dns"));
    EXPECT_EQ(dual["outbounds"].size(), 3u);
    EXPECT_EQ(dual["outbounds"][1]["tag"], "proxy_2001_db8__1");
    // The range ::/0 covers every IPv6 destination, so this condition ties the rule to that
    // family.
    EXPECT_EQ(dual["route"]["rules"][6]["rules"][1]["ip_cidr"], json({"::/0"}));
    EXPECT_EQ(dual["inbounds"][0]["address"], json({"172.19.0.1/30", "fd00::1/120"}));

    // The checks above look at single values; this one has a program read each document as a
    // whole.
    for (const json &document : {single, dual}) {
        std::string why;
        EXPECT_TRUE(StandInAccepts(document, &why)) << why;
    }
}

TEST(TunnelConfig, ValidationAndGenerationErrors) {
    // Each edit spoils one field of an otherwise valid endpoint, so the exact error text can be
    // tied to that field.
    struct Case {
        std::function<void(TunnelMeta &)> edit;
        const char *error;
    };
    const std::vector<Case> cases = {
        {[](TunnelMeta &m) { m.protocol = ""; }, "TunnelMeta.protocol can not be empty"},
        {[](TunnelMeta &m) { m.server = ""; }, "TunnelMeta.server can not be empty"},
        {[](TunnelMeta &m) { m.password = ""; }, "TunnelMeta.password can not be empty"},
        {[](TunnelMeta &m) { m.serverPort = 0; }, "TunnelMeta.serverPort can not be 0"},
        {[](TunnelMeta &m) { m.protocol = "vless"; },
         "TunnelMeta.protocol should be one of: ss, trojan"},
        {[](TunnelMeta &m) { m.method = ""; }, "TunnelMeta.method can not be empty"},
        {[](TunnelMeta &m) { m.domainSuffixes.clear(); },
         "targetHost.domain can't be empty for proxyHost: 10.1.1.1"},
    };
    for (const auto &c : cases) {
        // A new endpoint per row keeps one edit from hiding the next.
        TunnelMeta meta = Meta("10.1.1.1");
        c.edit(meta);
        std::string error;
        Make(false, {meta}, {}, &error);
        EXPECT_EQ(error, c.error);
    }
    TunnelMeta trojan = Meta("10.1.1.1");
    trojan.protocol = "trojan";
    const json document = Make(false, {trojan}, {});
    // A trojan endpoint adds no outbound of its own here, so only the direct one is left.
    EXPECT_EQ(document["outbounds"], json::parse(R"([{"tag": "direct", "type": "direct"}])"));
}

// Session and ZelvorTunnel keep their state in statics, so it is cleared before and after each
// test. The password path points into the temporary folder, which keeps the tests away from the
// configured password file.
class TunnelSession : public testing::Test {
  protected:
    void SetUp() override {
        Session::ClearSessionData();
        ZelvorTunnel::SetPasswordPath(dir_ / "password");
    }
    void TearDown() override {
        // Stopping comes first, so that a companion left by a failed check ends before its session
        // data and folder go away.
        ZelvorTunnel::Stop();
        Session::ClearSessionData();
        ZelvorTunnel::SetPasswordPath("");
        SetZelvorTunnelPath("");
    }
    // Connects sample network `index` for user u1 as its member `member`.
    std::shared_ptr<Network> Connect(size_t index, size_t member) {
        const json response = test::SampleResponse()["data"];
        auto network = test::SampleNetwork(index);
        // The loop's pointer does two jobs: it supplies the source array, and its address decides
        // whether the parsed items go to the proxy or the DNS list.
        for (const json *rules : {&response["proxyConf"], &response["dnsConf"]}) {
            std::vector<ProxyConfItem> items;
            for (const auto &e : *rules) items.push_back(e.get<ProxyConfItem>());
            (rules == &response["proxyConf"] ? network->proxyConfItems : network->dnsConfItems) =
                items;
        }
        Session::SetConnectedVynid("u1", network->networkId, static_cast<int64_t>(index));
        // The member's keys decide which node this is: member 0 acts as a proxy host, member 1 as
        // a client.
        Session::SetConnectedNetwork("u1", network, test::SampleKeys(*network, member));
        // Session keeps this same object, so changes made through the returned pointer after
        // connecting still affect the documents generated later.
        return network;
    }
    test::TempDir dir_;
};

TEST_F(TunnelSession, ProxyHostServesOnItsOwnAddressesOnly) {
    Connect(0, 0);  // member 0 is the proxy host of the first rule
    std::string error;
    const json document = Session::GetTunnelJson("u1", error);
    EXPECT_EQ(error, "");
    // One listener for each address family of the host, both on the shared port.
    ASSERT_EQ(document["inbounds"].size(), 2u);
    EXPECT_EQ(document["inbounds"][0]["listen"], "10.21.0.2");
    EXPECT_EQ(document["inbounds"][1]["listen"], "fd00:21::2");
    EXPECT_EQ(document["inbounds"][0]["listen_port"], 18899);
    EXPECT_FALSE(document.contains("dns"));
    std::string why;
    EXPECT_TRUE(StandInAccepts(document, &why)) << why;
}

// The built-in password is in the public source: with it the server listens only on this
// node's own tunnel addresses in the network. An entry naming the host by domain, or by an
// address outside the tunnel, is served there only with a password of the machines' own.
TEST_F(TunnelSession, BuiltInPasswordServesOnlyInsideTheTunnel) {
    struct Case {
        const char *name;
        std::string domain, ipv4, ipv6;
        bool ownPassword;
        std::vector<std::string> listen;
    };
    const std::vector<std::string> tunnel = {"10.21.0.2", "fd00:21::2"};
    const Case cases[] = {
        {"tunnel addresses", "", "10.21.0.2", "fd00:21::2", false, tunnel},
        {"domain", "proxy.alpha.example", "", "", false, tunnel},
        {"one address outside", "", "192.0.2.7", "fd00:21::2", false, {"fd00:21::2"}},
        {"only outside", "", "192.0.2.7", "", false, {"127.0.0.1"}},
        {"domain, own password", "proxy.alpha.example", "", "", true, {"::"}},
        {"outside, own password", "", "192.0.2.7", "", true, {"192.0.2.7"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session::ClearSessionData();
        // The file outlives a row, so a password from an earlier one would otherwise carry over.
        std::filesystem::remove(dir_ / "password");
        if (c.ownPassword) SaveFile(dir_ / "password", "set-on-every-node");
        auto network = Connect(0, 0);
        // A reference, so that the edits reach the network already handed to the session.
        ProxyDnsHostItem &host = network->proxyConfItems[0].proxyHost[0];
        host.domain = c.domain;
        host.ipv4 = c.ipv4;
        host.ipv6 = c.ipv6;
        std::string error;
        const json document = Session::GetTunnelJson("u1", error);
        ASSERT_EQ(error, "");
        std::vector<std::string> listen;
        for (const auto &inbound : document["inbounds"]) listen.push_back(inbound["listen"]);
        EXPECT_EQ(listen, c.listen);
    }
}

TEST_F(TunnelSession, ClientGetsOneMetaPerAddressFamilyAndTheDnsHost) {
    Connect(0, 1);
    bool dualStack = false;
    std::vector<TunnelMeta> proxy, dns;
    ASSERT_TRUE(Session::GetTunnelMetaAndMetaDns("u1", dualStack, proxy, dns));
    // The single proxy host has an IPv4 and an IPv6 address and yields one entry for each, in that
    // order.
    ASSERT_EQ(proxy.size(), 2u);
    EXPECT_EQ(proxy[0].server, "10.21.0.2");
    EXPECT_TRUE(proxy[0].forIpv4);
    EXPECT_TRUE(proxy[1].forIpv6);
    EXPECT_EQ(proxy[0].domainSuffixes,
              (std::vector<std::string>{"intranet.alpha.example", "git.alpha.example"}));
    ASSERT_EQ(dns.size(), 1u);
    EXPECT_EQ(dns[0].server, "10.21.0.3");
    // The temporary folder starts without a password file, so the built-in value applies.
    EXPECT_EQ(proxy[0].password, ZelvorTunnel::kDefaultPassword);
    std::string error;
    const json document = Session::GetTunnelJson("u1", error);
    std::string why;
    EXPECT_TRUE(StandInAccepts(document, &why)) << why;

    // Switched off by the common switch: no endpoint at all.
    Session::ClearSessionData();
    // Connecting again gives a network whose parameters can be replaced without the earlier state.
    auto off = Connect(0, 1);
    off->parameterConf = std::make_shared<ParameterConf>(
        json{{"parameterConf", {{"commonParameterConf", {{"commonTunnelConf", "off"}}}}}});
    EXPECT_EQ(Session::GetTunnelJson("u1", error), json::object());
    // Having nothing to run counts as success: the error text is empty and no companion is
    // started.
    EXPECT_EQ(Session::ResetTunnel("u1"), "");
    EXPECT_FALSE(ZelvorTunnel::IsRunning());
}

TEST_F(TunnelSession, PasswordIsASettingStoredPrivately) {
    const std::string path = dir_ / "password";
    // This first read also creates the file, so it must come before the stat call.
    EXPECT_EQ(ZelvorTunnel::GetPassword(), ZelvorTunnel::kDefaultPassword);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SaveFile(path, "shared-by-all-nodes");
    // The file is read again on each call; a value remembered from the first read would fail here.
    EXPECT_EQ(ZelvorTunnel::GetPassword(), "shared-by-all-nodes");
}

TEST_F(TunnelSession, LaunchesOnlyATrustedProgramAndStopsItByInterrupt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the companion must be owned by root";
    const std::string folder = dir_ / "bin";
    std::filesystem::create_directory(folder);
    // Set explicitly because the mode of a new folder depends on the process's umask.
    chmod(folder.c_str(), 0755);
    const std::string program = folder + "/zelvor-tunnel";
    // The test runs as root here, so the copy belongs to root as the launch requires.
    std::filesystem::copy_file(ZELVOR_TUNNEL_BIN, program);
    SetZelvorTunnelPath(program);
    Connect(0, 1);

    chmod(folder.c_str(), 0777);  // anyone could replace it
    // The program itself is unchanged; write permission for everyone on its folder is enough for a
    // refusal.
    EXPECT_NE(Session::ResetTunnel("u1").find("Refused to start the tunnel"), std::string::npos);
    EXPECT_FALSE(ZelvorTunnel::IsRunning());

    chmod(folder.c_str(), 0755);
    ASSERT_EQ(Session::ResetTunnel("u1"), "");
    EXPECT_TRUE(ZelvorTunnel::IsRunning());
    SysInfoLinux sysInfo;
    // Looks for the process itself instead of relying on the launcher's own state, and repeats the
    // check because the program may take a moment to appear.
    EXPECT_TRUE(WaitForCondition([&] { return sysInfo.IsZelvorTunnelRunning(); }, 60000, 20));
    ZelvorTunnel::Stop();
    EXPECT_FALSE(ZelvorTunnel::IsRunning());
    // The process may likewise stay visible briefly after the stop.
    EXPECT_TRUE(WaitForCondition([&] { return !sysInfo.IsZelvorTunnelRunning(); }, 60000, 20));
}

}  // namespace
}  // namespace zelvor
