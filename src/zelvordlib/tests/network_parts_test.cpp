// The parts of a network record: index, subnet, relay and MDS records, IP filter, proxy and DNS
// rules, log options and the local node id override.
#include <gtest/gtest.h>

#include "log_options.h"
#include "network_route_data.h"
#include "network_rule_data.h"
#include "session.h"

namespace {

using namespace zelvor;
using nlohmann::json;

template <typename Record>
Record Read(const json &j) {
    Record r;
    from_json(j, r);
    return r;
}

TEST(RouteRecords, WrittenAsTheCloudWritesThem) {
    Mds mds;
    mds.host = "mds1.alpha.example";
    mds.port = 6379;
    mds.password = "Mds-Alpha-Pass-0001";
    json written = mds;
    EXPECT_EQ(written, json::parse(R"({"host":"mds1.alpha.example","ipv4":"","ipv6":"",
        "port":6379,"password":"***"})"));
    EXPECT_EQ(Read<Mds>(written).password, "***");  // the real password never comes back

    // Empty lists have two written forms: Subnets writes null, while the websocket and MDS records
    // write []. The reader has to take null back as an empty list.
    EXPECT_EQ(json(Subnets{}), json::parse(R"({"ipv4":null,"ipv6":null})"));
    EXPECT_TRUE(Read<Subnets>(json(Subnets{})).ipv4.empty());
    EXPECT_EQ(json(SubnetIp{})["viaNodeIds"], json::array());
    EXPECT_EQ(json(WebsocketConf{}), json::parse(R"({"websocketNodes":[]})"));
    EXPECT_EQ(json(MdsConf{}), json::parse(R"({"cacheConf":[]})"));
    EXPECT_EQ(json(NetworkIndex("7", "1.2.3.4", "", 9002)),
              json::parse(R"({"nodeId":"7","ipv4":"1.2.3.4","ipv6":"","port":9002})"));
}

TEST(RouteRecords, ReadersTakeNothingOfThePreviousValue) {
    // Starts with every field filled, so that anything left over would show. The missing addresses
    // end up empty, and the port sent as the text "9001" becomes 0, neither converted nor kept.
    NetworkIndex index("old", "10.0.0.1", "fd00::1", 9001);
    from_json(json::parse(R"({"nodeId":"  42 \n","port":"9001"})"), index);
    EXPECT_EQ(index.nodeId, "42");
    EXPECT_EQ(index.ipv4, "");
    EXPECT_EQ(index.ipv6, "");
    EXPECT_EQ(index.port, 0);

    // Types are matched strictly. The number 24 is not a text netmask, and 24.0 is a
    // floating-point value, so the integer prefix length stays 0.
    SubnetIp subnet = Read<SubnetIp>(json::parse(
        R"({"subnetId":"4101","netmask":24,"prefixLength":24.0,"viaNodeIds":[" 7 ","8"]})"));
    EXPECT_EQ(subnet.netmask, "");
    EXPECT_EQ(subnet.prefixLength, 0);
    EXPECT_EQ(subnet.viaNodeIds, (std::vector<std::string>{" 7 ", "8"}));  // untrimmed
}

TEST(RouteRecords, ListMembersOfTheWrongShape) {
    struct Case {
        const char *text;
        size_t elements;  // when it reads
        bool throws;
    };
    // Null and {} mean an empty list. The entry 5 still counts and becomes a default record, which
    // gives two elements. An object with content, a text or a bool throws.
    const Case subnets[] = {
        {R"({"ipv4":{}})", 0, false},
        {R"({"ipv4":null})", 0, false},
        {R"({"ipv4":[5, {"subnetId":"1"}]})", 2, false},
        {R"({"ipv4":{"a":1}})", 0, true},
        {R"({"ipv4":"x"})", 0, true},
        {R"({"ipv4":true})", 0, true},
    };
    for (const auto &c : subnets) {
        if (c.throws) {
            EXPECT_THROW(Read<Subnets>(json::parse(c.text)), json::type_error) << c.text;
        } else {
            EXPECT_EQ(Read<Subnets>(json::parse(c.text)).ipv4.size(), c.elements) << c.text;
        }
    }
    // Unlike the lists above, viaNodeIds takes a text as an empty list, but a number inside a real
    // list still throws.
    EXPECT_TRUE(Read<SubnetIp>(json::parse(R"({"viaNodeIds":"7"})")).viaNodeIds.empty());
    EXPECT_THROW(Read<SubnetIp>(json::parse(R"({"viaNodeIds":[7]})")), json::type_error);

    MdsConf conf = Read<MdsConf>(json::parse(R"({"cacheConf":[5]})"));
    ASSERT_EQ(conf.cacheConf.size(), 1u);
    EXPECT_EQ(conf.cacheConf[0].host, "");
    EXPECT_EQ(conf.cacheConf[0].port, 0);
    EXPECT_THROW(Read<WebsocketConf>(json::parse(R"({"websocketNodes":"x"})")), json::type_error);
}

TEST(RuleRecords, IpFilterRuleWritesOnlyWhatIsSet) {
    NetworkIpFilterConfItem rule;
    // 1 << 40 is 1099511627776, too large for 32 bits, so it checks that the id keeps its full
    // width in both directions.
    rule.ruleId = int64_t{1} << 40;
    rule.action = "deny";
    json written = rule;
    // Fields left at zero or empty get no key, so just two of them appear here. Reading back
    // restores the same zero and empty values.
    EXPECT_EQ(written, json({{"ruleId", int64_t{1} << 40}, {"action", "deny"}}));
    NetworkIpFilterConfItem back = Read<NetworkIpFilterConfItem>(written);
    EXPECT_EQ(back.ruleId, int64_t{1} << 40);
    EXPECT_EQ(back.protocol, "");
    EXPECT_EQ(back.dstPort, 0);
    EXPECT_EQ(json(NetworkIpFilterConfItem{}), json::object());
    EXPECT_EQ(json(IpFilterConf{}),
              json::parse(R"({"networkIpFilterConf":[],"nodeIpFilterConf":[]})"));
}

TEST(RuleRecords, ProxyRules) {
    // An empty rule leaves out proxyHost and dnsHost, but targetHost and its three lists are
    // written regardless.
    EXPECT_EQ(json(ProxyConfItem{}),
              json::parse(R"({"targetHost":{"domain":[],"ipv4":[],"ipv6":[]}})"));

    const json both = json::parse(R"({
        "targetHost": {"domain": ["a.example"]},
        "proxyHost": [{"type": 3, "ipv4": "10.0.0.2", "nodes": [{"networkId": "n", "nodeId": "1"}]}],
        "dnsHost": [{"type": 2, "ipv4": "10.0.0.3"}]})");
    // When a rule names both kinds of host, the proxy hosts win and the DNS hosts are not read.
    ProxyConfItem rule = Read<ProxyConfItem>(both);
    ASSERT_EQ(rule.proxyHost.size(), 1u);
    EXPECT_TRUE(rule.dnsHost.empty());
    EXPECT_EQ(rule.proxyHost[0].nodes[0].nodeId, "1");
    EXPECT_EQ(rule.targetHost.domain, std::vector<std::string>{"a.example"});
    EXPECT_TRUE(rule.targetHost.ipv4.empty());

    // An empty proxyHost in one of these forms does not count, so the DNS hosts are read after
    // all.
    for (const char *emptyProxy : {"[]", "{}", "null"}) {
        json dnsRule = both;
        dnsRule["proxyHost"] = json::parse(emptyProxy);
        ProxyConfItem read = Read<ProxyConfItem>(dnsRule);
        EXPECT_TRUE(read.proxyHost.empty()) << emptyProxy;
        ASSERT_EQ(read.dnsHost.size(), 1u) << emptyProxy;
        EXPECT_EQ(read.dnsHost[0].type, 2);
        EXPECT_EQ(json(read).count("proxyHost"), 0u);
    }

    ProxyConfItem noTarget = Read<ProxyConfItem>(json::object());
    EXPECT_TRUE(noTarget.targetHost.domain.empty() && noTarget.targetHost.ipv6.empty());

    ProxyDnsHostItem host = Read<ProxyDnsHostItem>(json::parse(R"({"type":"3","domain":" d "})"));
    EXPECT_EQ(host.type, 0);
    EXPECT_EQ(host.domain, "d");
    EXPECT_TRUE(host.nodes.empty());

    EXPECT_THROW(Read<TargetHost>(json::parse(R"({"domain":[1]})")), json::type_error);
    // Here a non-string entry is skipped, whereas the same entry in a TargetHost list throws.
    ProxyConf conf = Read<ProxyConf>(json::parse(R"({"targetHost":[1,"a.example"]})"));
    EXPECT_EQ(conf.targetHost, std::vector<std::string>{"a.example"});
}

TEST(LogOptionRecords, NetworkLogOptionsWriteAndReadOverCurrentValues) {
    // The node id belongs to the whole process and changes what the writer produces, so the test
    // clears it first and sets it back to empty after use.
    Session::SetLocalNodeId("");
    json written = NetworkLogOptions{};
    EXPECT_EQ(written, json::parse(R"({
        "logUDPType":"text","logUDPAddressV4":"","logUDPAddressV6":"","udpLogLevel":5,
        "consoleLogLevel":5,"fileLogLevel":5,"nodeLogLevel":1,"pfLogLevel":1,"coreLogLevel":3,
        "mainLogLevel":1,"indexLogLevel":1,"indexWorkerLogLevel":1,"apiLogLevel":3,
        "nodeDetectLogLevel":1,"indexServiceLogLevel":1,"wsClientLogLevel":1,
        "wsServerLogLevel":1,"mdsClientLogLevel":3,"pktTracerLogLevel":3,"noiseLogLevel":1,
        "discoverInLanLogLevel":2,"logNumDays":30,"discoverInLanWorker":"on"})"));
    // Once a local node id is set, LAN discovery is written as off even though the option itself
    // says on.
    Session::SetLocalNodeId("42");
    EXPECT_EQ(json(NetworkLogOptions{})["discoverInLanWorker"], "off");
    Session::SetLocalNodeId("");
    // The builder answers for the node id it is given, whatever the run's.
    EXPECT_EQ(NetworkLogOptionsJson(NetworkLogOptions{}, "42")["discoverInLanWorker"], "off");
    EXPECT_EQ(NetworkLogOptionsJson(NetworkLogOptions{}, ""), written);

    NetworkLogOptions options;
    // Reading works over the current values, and a mistyped one leaves them alone. The text "3"
    // keeps the level at 5, while the number 0 in the next read is a real level and is taken.
    from_json(json::parse(R"({"consoleLogLevel":"3","discoverInLanWorker":"off"})"), options);
    EXPECT_EQ(options.consoleLogLevel, 5);
    from_json(json::parse(R"({"consoleLogLevel":0,"logUDPType":" binary "})"), options);
    EXPECT_EQ(options.consoleLogLevel, 0);
    EXPECT_EQ(options.logUDPType, "binary");
    for (const json &nothing : {json::object(), json()}) {
        NetworkLogOptions unchanged = options;
        from_json(nothing, unchanged);
        EXPECT_EQ(json(unchanged), json(options));
    }
}

TEST(LogOptionRecords, ZelvordLogOptionsWriteOnlyGivenKeys) {
    ZelvordLogOptions options;
    // With no key given the options write null, not an empty object.
    EXPECT_TRUE(json(options).is_null());
    from_json(json::parse(R"({"keepLogDays":7})"), options);
    EXPECT_EQ(json(options), json::parse(R"({"keepLogDays":7})"));
    EXPECT_EQ(options.commonLogLevel, 2);
    EXPECT_TRUE(options.noConsoleLogForCli);

    // Neither value has the right type, so the defaults true and 2 stay. Their keys were present,
    // though, which marks them as given and puts them into the written form next to keepLogDays.
    from_json(json::parse(R"({"noConsoleLogForCli":"false","commonLogLevel":null})"), options);
    EXPECT_TRUE(options.noConsoleLogForCli);
    EXPECT_EQ(json(options),
              json::parse(R"({"keepLogDays":7,"noConsoleLogForCli":true,"commonLogLevel":2})"));
    from_json(json::object(), options);  // a flag is never reset by reading
    EXPECT_TRUE(options.keepLogDaysGiven);

    EXPECT_EQ(json(LogOptions{})["zelvordLogOptions"], json());
    LogOptions both;
    from_json(json::parse(R"({"zelvordLogOptions":{"commonLogLevel":4}})"), both);
    EXPECT_EQ(both.zelvordLogOptions.commonLogLevel, 4);
    EXPECT_EQ(both.networkLogOptions.logNumDays, 30);
}

TEST(LocalNodeId, SetLocalNodeIdIf) {
    Session::SetLocalNodeId("");
    // With no override the object stays as it is, even the number 7 under the key.
    json object = {{"nodeId", 7}};
    Session::SetLocalNodeIdIf(object, "nodeId");
    EXPECT_EQ(object, json({{"nodeId", 7}}));

    Session::SetLocalNodeId("42");
    EXPECT_EQ(Session::GetLocalNodeId(), "42");
    // The override replaces whatever stood under the key with the text "42", even a number, an
    // object or null, and leaves the other keys alone.
    for (const json &earlier : {json(7), json("x"), json::object(), json()}) {
        json request = {{"nodeId", earlier}, {"userId", "u"}};
        Session::SetLocalNodeIdIf(request, "nodeId");
        EXPECT_EQ(request, json({{"nodeId", "42"}, {"userId", "u"}}));
    }
    json list = json::object();
    Session::SetLocalNodeIdIf(list, "localNodeId");
    EXPECT_EQ(list, json({{"localNodeId", "42"}}));
    // Cleared so that later tests in the same process do not run with this id.
    Session::SetLocalNodeId("");
}

}  // namespace
