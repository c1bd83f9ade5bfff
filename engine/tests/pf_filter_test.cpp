// The filter module: exact rule matching, the per-flow decision cache, and the module in the
// chain (tun packets filtered before routing, network frames after the route stage).
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <string>

#include "core_fixture.h"
#include "packet_util.h"
#include "vyn_conf.h"
#include "vyn_conf_ip_filter.h"
#include "vyn_conf_peer.h"
#include "vyn_lru32.h"
#include "vyn_payload16.h"
#include "vyn_pf.h"
#include "vyn_pf_filter.h"
#include "vyn_pf_route.h"

namespace {

// An IPv4 packet of a protocol with ports (TCP and UDP) from src to dst.
Packet v4(const char *src, const char *dst, uint8_t proto, uint16_t sport = 0, uint16_t dport = 0) {
    Packet p = ipv4_packet(src, dst, 16);
    p[9] = proto;
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
    return p;
}

Packet v6(const char *src, const char *dst, uint8_t next, uint16_t sport = 0, uint16_t dport = 0) {
    Packet p = ipv6_packet(src, dst, 16);
    p[6] = next;
    p[40] = static_cast<uint8_t>(sport >> 8);
    p[41] = static_cast<uint8_t>(sport);
    p[42] = static_cast<uint8_t>(dport >> 8);
    p[43] = static_cast<uint8_t>(dport);
    return p;
}

class Filter : public ::testing::Test {
  protected:
    void SetUp() override {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.pf_filter = 1;
        fixture::Options opt;
        opt.local_id = 1;
        for (uint64_t i = 1; i <= 2; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override { fixture::destroy(core); }
    // Replaces the rules (as the configuration reader reads them) and empties the caches.
    void rules(const std::string &array) {
        const std::string text = "{\"ip-filter-conf\": " + array + "}";
        json_object *doc = vyn_json_parse_text(text.c_str());
        ASSERT_NE(doc, nullptr);
        memset(core->ip_filters->entries, 0, sizeof(vyn_ip_filter_rule) * 32);
        core->ip_filters->count = 0;
        ASSERT_GE(ip_filter_config_from_json(core, doc, core->ip_filters), 0);
        json_object_put(doc);
        vyn_pf_filter_flush(core);
    }
    uint32_t decide(const Packet &p) {
        return vyn_pf_filter_packet(core, p.data(), static_cast<uint32_t>(p.size()));
    }
    vyn_core *core = nullptr;
};

TEST_F(Filter, AddressesMatchExactlyUnderTheirMask) {
    rules(R"([{"ruleId": 1, "action": "deny", "src-subnet-v4": "10.1.0.0",
               "src-subnet-v4-netmask": "255.255.0.0"}])");
    struct {
        const char *src;
        uint32_t want;
    } cases[] = {
        {"10.1.0.7", VYN_FILTER_DENY},
        {"10.1.255.1", VYN_FILTER_DENY},
        // Bits of these sources inside the mask are a subset of the rule's, but they are
        // other networks: they pass.
        {"10.0.0.7", VYN_FILTER_ACCEPT},
        {"0.0.1.1", VYN_FILTER_ACCEPT},
        {"10.3.0.1", VYN_FILTER_ACCEPT},
        {"11.1.0.1", VYN_FILTER_ACCEPT},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decide(v4(c.src, "10.1.0.1", 1)), c.want) << c.src;
    }
}

TEST_F(Filter, PortsMatchExactlyAndAllOnesMeansAny) {
    rules(R"([{"ruleId": 1, "action": "deny", "protocol": "tcp", "dst-port": "80"}])");
    struct {
        uint16_t port;
        uint32_t want;
    } cases[] = {{80, VYN_FILTER_DENY},   {0, VYN_FILTER_ACCEPT},  {16, VYN_FILTER_ACCEPT},
                 {64, VYN_FILTER_ACCEPT}, {81, VYN_FILTER_ACCEPT}, {8080, VYN_FILTER_ACCEPT}};
    for (const auto &c : cases) {
        EXPECT_EQ(decide(v4("10.1.0.2", "10.1.0.1", 6, 40000, c.port)), c.want) << c.port;
    }
    // The rule names TCP: the same port over UDP passes.
    EXPECT_EQ(decide(v4("10.1.0.2", "10.1.0.1", 17, 40000, 80)), VYN_FILTER_ACCEPT);
}

TEST_F(Filter, ProtocolRulesDenyIcmpAndAllowTcp) {
    rules(R"([{"ruleId": 1, "action": "deny", "protocol": "icmp", "src-subnet-v4": "10.1.0.2"},
              {"ruleId": 2, "action": "accept", "protocol": "tcp", "src-subnet-v4": "10.1.0.2"}])");
    EXPECT_EQ(decide(v4("10.1.0.2", "10.1.0.1", 1)), VYN_FILTER_DENY);
    EXPECT_EQ(decide(v4("10.1.0.2", "10.1.0.1", 6, 1234, 22)), VYN_FILTER_ACCEPT);
    EXPECT_EQ(decide(v4("10.1.0.3", "10.1.0.1", 1)), VYN_FILTER_ACCEPT);
}

TEST_F(Filter, Ipv6PrefixesAndPortsAtTheFixedOffsets) {
    rules(R"([{"ruleId": 1, "action": "deny", "src-subnet-v6": "fd00:1::",
               "src-subnet-v6-prefixlen": "32", "protocol": "udp", "dst-port": "53"}])");
    EXPECT_EQ(decide(v6("fd00:1::5", "fd00::1", 17, 999, 53)), VYN_FILTER_DENY);
    EXPECT_EQ(decide(v6("fd00:2::5", "fd00::1", 17, 999, 53)), VYN_FILTER_ACCEPT);
    EXPECT_EQ(decide(v6("fd00:1::5", "fd00::1", 17, 999, 54)), VYN_FILTER_ACCEPT);
    // A hop-by-hop header first: no extension header is walked, so no UDP port is read and
    // the rule (protocol UDP) does not apply.
    Packet hbh = v6("fd00:1::5", "fd00::1", 0, 999, 53);
    EXPECT_EQ(decide(hbh), VYN_FILTER_ACCEPT);
    // An IPv4 rule never matches IPv6 packets.
    rules(R"([{"ruleId": 2, "action": "deny"}])");
    EXPECT_EQ(decide(v6("fd00:1::5", "fd00::1", 17)), VYN_FILTER_ACCEPT);
    EXPECT_EQ(decide(v4("1.2.3.4", "10.1.0.1", 17)), VYN_FILTER_DENY);
}

TEST_F(Filter, DecisionsAreCachedPerFlowUntilTheRulesChange) {
    rules("[]");
    const Packet out = v4("10.1.0.1", "10.1.0.2", 6, 5000, 22);
    const Packet back = v4("10.1.0.2", "10.1.0.1", 6, 22, 5000);
    EXPECT_EQ(decide(out), VYN_FILTER_ACCEPT);
    EXPECT_EQ(core->conntrack[0]->count, 1u);
    // A rule written straight into the list does not reach the cached flow ...
    vyn_ip_filter_rule deny{};
    deny.rule_id = 9;
    deny.type = VYN_AF_INET;
    memset(deny.src, 0xff, 4);
    memset(deny.dst, 0xff, 4);
    memset(deny.src_netmask, 0xff, 4);
    memset(deny.dst_netmask, 0xff, 4);
    deny.src_port = deny.dst_port = deny.protocol = VYN_FILTER_ANY;
    deny.action = VYN_FILTER_DENY;
    core->ip_filters->entries[0] = deny;
    core->ip_filters->count = 1;
    EXPECT_EQ(decide(out), VYN_FILTER_ACCEPT);
    // ... but the return traffic is a flow of its own.
    EXPECT_EQ(decide(back), VYN_FILTER_DENY);
    EXPECT_EQ(core->conntrack[0]->count, 2u);
    vyn_pf_filter_flush(core);
    EXPECT_EQ(core->conntrack[0]->count, 0u);
    EXPECT_EQ(decide(out), VYN_FILTER_DENY);

    // The record stored is the filter log entry.
    vyn_filter_log_record recs[4];
    ASSERT_EQ(vyn_lru32_hash_print_all(core->conntrack[0], recs, 4), 1u);
    // The record is packed: its fields are compared by value.
    const vyn_filter_log_record r = recs[0];
    EXPECT_EQ(uint32_t{r.family}, VYN_AF_INET);
    EXPECT_EQ(int{r.src_port}, 5000);
    EXPECT_EQ(int{r.dst_port}, 22);
    EXPECT_EQ(int{r.protocol}, 6);
    EXPECT_EQ(uint32_t{r.action}, VYN_FILTER_DENY);
}

TEST_F(Filter, NonIpAndShortPacketsPassUncached) {
    rules(R"([{"ruleId": 1, "action": "deny"}])");
    Packet arp(40, 0);
    arp[0] = 0x20;
    EXPECT_EQ(decide(arp), VYN_FILTER_ACCEPT);
    Packet shortp = v4("10.1.0.2", "10.1.0.1", 6);
    shortp.resize(12);
    EXPECT_EQ(decide(shortp), VYN_FILTER_ACCEPT);
    EXPECT_EQ(core->conntrack[0]->count, 0u);
}

TEST_F(Filter, TheChainDropsDeniedTunPackets) {
    rules(R"([{"ruleId": 1, "action": "deny", "dst-subnet-v4": "10.1.0.2", "protocol": "udp"}])");
    ASSERT_EQ(core->tun_drv->open(core), 0);
    vyn_pf_array *chain = vyn_pf_chain_build(core);
    ASSERT_NE(chain, nullptr);
    const Packet p = ipv4_packet("10.1.0.1", "10.1.0.2", 32);
    Packet frame(VYN_IPFRAME_HEADER + p.size());
    memcpy(frame.data() + VYN_IPFRAME_HEADER, p.data(), p.size());
    auto *f = reinterpret_cast<vyn_payload16 *>(frame.data());
    vyn_payload16_set_size(f, static_cast<uint16_t>(frame.size()));
    const uint64_t before = vyn_core_drops(core, VYN_DROP_FILTERED);
    EXPECT_EQ(vyn_pf_tun(core, chain, f), TUN_ROUTE_INIT);
    EXPECT_EQ(vyn_core_drops(core, VYN_DROP_FILTERED), before + 1);
    vyn_pf_release(core, chain);
    vyn_pf_array_free(chain);
}

}  // namespace
