// The network records read the cloud's reply strictly and write it back with exactly the keys,
// in the order, that the daemon and the cache expect.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "domain/network/network_details.h"
#include "domain/network/network_response.h"

namespace {

// The key tables of the records, written out independently of the code: the reference the
// rewrite is checked against.
enum class Kind { value, record, records, anyList, alwaysRecords, looseInteger };
// Shape and Field refer to each other, so Field is declared first; the vector is only used once
// Field is complete.
struct Field;
using Shape = std::vector<Field>;
// One key of a record. The defaults let a table write {"port"} for a plain value; only keys that
// hold nested records name a kind and a shape.
struct Field {
    // Compared letter for letter, and its place in the table is the place it must have in the
    // output, because the test compares dumped text.
    const char *key;
    Kind kind = Kind::value;
    // Must be set for record, records and alwaysRecords, where project follows it without a check.
    // The other kinds leave it null. It points at a table of this file, which lives as long as the
    // program.
    const Shape *shape = nullptr;
};

// Shared by the index, forward and websocket node lists, so a key added here is expected in all
// three.
const Shape kNodeAddress = {{"nodeId"}, {"ipv4"}, {"ipv6"}, {"port"}};
const Shape kWebsocketConf = {{"websocketNodes", Kind::records, &kNodeAddress}};
const Shape kCacheConf = {{"host"}, {"ipv4"}, {"ipv6"}, {"password"}, {"port"}};
const Shape kMdsConf = {{"cacheConf", Kind::records, &kCacheConf}};
// All plain values, which are copied as they come. The table fixes names and order only; that a
// value of the wrong type is refused is tested separately.
const Shape kMemberConf = {{"accountId"},
                           {"enterpriseCryptoEnabled"},
                           {"networkId"},
                           {"memberId"},
                           {"userId"},
                           {"nodeId"},
                           {"deviceId"},
                           {"channelPublicKey"},
                           {"ckcPublicKey"},
                           {"pqcSignPublicKey"},
                           {"ipv4"},
                           {"ipv6"},
                           {"ipv4SubnetId"},
                           {"ipv6SubnetId"},
                           {"socksProxyPort"},
                           {"httpProxyPort"},
                           {"port"},
                           {"ipv4PrefixLen"},
                           {"ipv6PrefixLen"},
                           {"ipv4Netmask"},
                           {"pqcDsAlgoType"},
                           {"pqcKemAlgoType"},
                           {"pqcRekeyMode"},
                           {"pqcRekeyIntervalSec"},
                           {"pqcRekeyBytes"},
                           {"pqcRekeyGraceSec"},
                           {"enterpriseCryptoFallbackEnabled"},
                           {"nonPqcFallbackEnabled"}};
// An absent "viaNodeIds" is expected as an empty list, unlike the other keys here, which become
// null.
const Shape kIpv4 = {
    {"subnetId"}, {"networkAddress"}, {"prefixLength"}, {"viaNodeIds", Kind::anyList}, {"netmask"}};
// Differs from kIpv4 in the spelling of the via key. The two tables cannot be merged, since the
// doubled "s" is what is read and written for IPv6.
const Shape kIpv6 = {{"subnetId"},
                     {"networkAddress"},
                     {"prefixLength"},
                     {"viaNodeIdss", Kind::anyList},
                     {"netmask"}};
const Shape kSubnetConf = {{"ipv4", Kind::records, &kIpv4}, {"ipv6", Kind::records, &kIpv6}};
// Plain values as far as this table goes, but the records want real booleans: the text "true" for
// updateIndexConf is refused further down.
const Shape kConfUpdate = {{"nodeStatus"},
                           {"updateIndexConf"},
                           {"updateForwardConf"},
                           {"updateWebsocketConf"},
                           {"updateMemberConf"},
                           {"updateSubnetConf"},
                           {"updateLogOptionConf"},
                           {"updateMdsConf"},
                           {"updateProxyConf"},
                           {"updateParameterConf"},
                           {"updateCommonParameterConf"},
                           {"updateNetworkParameterConf"},
                           {"updateNodeParameterConf"}};
// Read the columns from left to right, row after row: that is the order of the keys in the output.
const Shape kNetworkLogOptions = {
    {"apiLogLevel"},           {"consoleLogLevel"},     {"coreLogLevel"},
    {"discoverInLanLogLevel"}, {"fileLogLevel"},        {"indexLogLevel"},
    {"indexServiceLogLevel"},  {"indexWorkerLogLevel"}, {"logRetainNumDays"},
    {"logUDPAddressV4"},       {"logUDPAddressV6"},     {"logUDPType"},
    {"mainLogLevel"},          {"mdsClientLogLevel"},   {"nodeDetectLogLevel"},
    {"nodeLogLevel"},          {"noiseLogLevel"},       {"pfLogLevel"},
    {"pktTracerLogLevel"},     {"udpLogLevel"},         {"wsClientLogLevel"},
    {"wsServerLogLevel"}};
const Shape kZelvordLogOptions = {{"commonLogLevel"}, {"keepLogDays"}, {"noConsoleLogForCli"}};
// Either part may be missing on its own and is then written as null, not as a record full of
// nulls.
const Shape kLogOptionConf = {{"networkLogOptions", Kind::record, &kNetworkLogOptions},
                              {"zelvordLogOptions", Kind::record, &kZelvordLogOptions}};
const Shape kCommonParameterConf = {
    {"commonDumpDnsConf"}, {"commonDumpProxyConf"}, {"commonDumpTunnelConf"}};
const Shape kNetworkParameterConf = {
    {"netDiscoverInLanWorker"}, {"netDumpForwardConf"},   {"netDumpIndexConf"},
    {"netDumpLogUdpInfo"},      {"netDumpMdsConf"},       {"netDumpNativeConf"},
    {"netDumpParameterConf"},   {"netDumpWebsocketConf"}, {"netZelvorHttpProxy"},
    {"netZelvorSocksProxy"},    {"netDumpIpFilterConf"},  {"netProxyAllowDualStack"},
    {"netSubnetRouterMode"}};
const Shape kNodeParameterConf = {{"enterpriseCryptoEnabled"},
                                  {"enterpriseCryptoFallbackEnabled"},
                                  {"nodeAddressSecure"},
                                  {"nodeDiscoverInLanIntervalSec"},
                                  {"nodeIfDump"},
                                  {"nodeIpFilterConnectionTrackSize"},
                                  {"nodeIpv4Only"},
                                  {"nodeMaxRoutes"},
                                  {"nodeMmapControl"},
                                  {"nodeMtu"},
                                  {"nodeMultiIndexType"},
                                  {"nodeMultiSocket"},
                                  {"nodePfFilter"},
                                  {"nodeTrace"},
                                  {"nodeTypeFwd"},
                                  {"nodeVerbose"},
                                  {"nodeWebsocketMaxConnections"},
                                  {"nodeMaxNodeInstances"}};
// The three groups are separate records, and each has a version key of its own in kNetwork beside
// the one for the whole.
const Shape kParameterConf = {{"commonParameterConf", Kind::record, &kCommonParameterConf},
                              {"networkParameterConf", Kind::record, &kNetworkParameterConf},
                              {"nodeParameterConf", Kind::record, &kNodeParameterConf}};
// "srcSubnetV4-netmask" really has a hyphen, so the key cannot be derived from a C++ field name.
const Shape kNetworkRule = {
    {"ruleId"},  {"action"},      {"srcSubnetV4"},          {"srcSubnetV4-netmask"},
    {"srcPort"}, {"dstSubnetV6"}, {"dstSubnetV6PrefixLen"}, {"dstPort"}};
// Not a prefix of the network rule: the source keys are missing from the middle, so the two rules
// need tables of their own.
const Shape kNodeRule = {
    {"ruleId"}, {"action"}, {"dstSubnetV6"}, {"dstSubnetV6PrefixLen"}, {"dstPort"}};
const Shape kIpFilterConfig = {{"networkIpFilterConf", Kind::records, &kNetworkRule},
                               {"nodeIpFilterConf", Kind::records, &kNodeRule}};
// The order is that of the output and does not keep related keys together; "msdConf" and
// "mdsConfVersion" are spelled differently and must both stay as they are. There is no "vynid",
// because the record never writes it.
const Shape kNetwork = {{"accountId"},
                        {"networkId"},
                        {"networkName"},
                        {"networkDescription"},
                        {"networkType"},
                        {"createdTime"},
                        {"indexConf", Kind::records, &kNodeAddress},
                        {"forwardConf", Kind::records, &kNodeAddress},
                        {"msdConf", Kind::record, &kMdsConf},
                        {"websocketConf", Kind::record, &kWebsocketConf},
                        {"memberConf", Kind::records, &kMemberConf},
                        {"subnetConf", Kind::record, &kSubnetConf},
                        {"confUpdate", Kind::record, &kConfUpdate},
                        {"logOptionConf", Kind::record, &kLogOptionConf},
                        {"indexConfVersion"},
                        {"forwardConfVersion"},
                        {"websocketConfVersion"},
                        {"mdsConfVersion"},
                        {"memberConfVersion"},
                        {"proxyConfVersion"},
                        {"subnetConfVersion"},
                        {"logOptionConfVersion"},
                        {"parameterConf", Kind::record, &kParameterConf},
                        {"parameterConfVersion"},
                        {"commonParameterConfVersion"},
                        {"networkParameterConfVersion"},
                        {"nodeParameterConfVersion"},
                        {"ipFilterConf", Kind::record, &kIpFilterConfig},
                        {"ipFilterConfVersion"},
                        {"networkIpFilterConfVersion"},
                        {"nodeIpFilterConfVersion"},
                        {"dnsConfVersion"}};
const Shape kNodes = {{"networkId"}, {"nodeId"}};
const Shape kTargetHost = {{"domain"}, {"ipv4"}, {"ipv6"}};
// Serves proxy and DNS hosts alike, although the code has a type for each. "type" is the one loose
// key, since the records also accept it as text.
const Shape kHost = {{"type", Kind::looseInteger},
                     {"domain"},
                     {"ipv4"},
                     {"ipv6"},
                     {"nodes", Kind::records, &kNodes}};
const Shape kProxyConf = {{"targetHost", Kind::record, &kTargetHost},
                          {"proxyHost", Kind::records, &kHost}};
const Shape kDnsConf = {{"targetHost", Kind::record, &kTargetHost},
                        {"dnsHost", Kind::records, &kHost}};
// These lists are written as [] when the input lacks them, where an ordinary record list would be
// null. Readers of the rewrite can thus loop over them without a null check.
const Shape kNetworkData = {{"networkConf", Kind::alwaysRecords, &kNetwork},
                            {"proxyConf", Kind::alwaysRecords, &kProxyConf},
                            {"dnsConf", Kind::alwaysRecords, &kDnsConf}};
// Describes replies that have "data". Without it this table would expect null, while the record
// writes three empty lists, a case that is checked by its literal text instead. "userId" comes
// last and is null in a reply that lacks it.
const Shape kNetworkResponse = {
    {"data", Kind::record, &kNetworkData}, {"succeeded"}, {"code"}, {"message"}, {"userId"}};

// What the rewrite of `in` must be: the shape's keys in its order, null where `in` has nothing.
Json project(const Json &in, const Shape &shape) {
    Json out = Json::object();
    // The loop runs over the shape and not over the input, so unknown keys drop out and the order
    // comes from the table. For example {"port":1,"x":2} under kNodeAddress becomes
    // {"nodeId":null,"ipv4":null,"ipv6":null,"port":1}.
    for (const Field &f : shape) {
        // A missing key and an explicit null are made equal here, so the cases below test for null
        // only.
        const Json v = in.contains(f.key) ? in.at(f.key) : Json();
        switch (f.kind) {
            case Kind::value:
                out[f.key] = v;
                break;
            case Kind::looseInteger:
                // A text such as "3" would become null here although the record reads it as 3, so
                // this reference holds only for a sample without such texts.
                out[f.key] = v.is_number_integer() ? v : Json();  // the sample sends integers
                break;
            case Kind::record:
                // Null stays null, but an empty object is still projected and comes out with all
                // its keys set to null.
                out[f.key] = v.is_null() ? Json() : project(v, *f.shape);
                break;
            case Kind::anyList:
                // The elements of a via list are copied without a look at their type.
                out[f.key] = v.is_null() ? Json::array() : v;
                break;
            case Kind::records:
            case Kind::alwaysRecords: {
                // The single difference between the two list kinds: a missing ordinary list ends
                // here as null, a missing one of the other kind goes on and becomes [].
                if (v.is_null() && f.kind == Kind::records) {
                    out[f.key] = Json();
                    break;
                }
                Json list = Json::array();
                if (!v.is_null())
                    for (const auto &e : v) list.push_back(project(e, *f.shape));
                out[f.key] = list;
                break;
            }
        }
    }
    return out;
}

// A file that cannot be opened gives an empty string and no error, so the caller checks for that
// and prints the path.
std::string sample() {
    std::ifstream in(ZELVOR_SAMPLE_NETWORK_RESPONSE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Small but readable, and with one network in it, because the cases below point into
// /data/networkConf/0 and change one thing each.
Json minimalResponse() {
    return Json::parse(R"({"succeeded":true,"code":200000000,"message":"success",
        "data":{"networkConf":[{"networkId":"n1"}],"proxyConf":[],"dnsConf":[]}})");
}

}  // namespace

TEST(NetworkRecords, SampleReplyIsRewrittenWithExactlyTheKnownKeysInOrder) {
    const std::string text = sample();
    ASSERT_FALSE(text.empty()) << ZELVOR_SAMPLE_NETWORK_RESPONSE;
    const NetworkResponse response = NetworkResponse::fromJson(text);
    ASSERT_EQ(response.data.networkConf.size(), 2u);

    // Built from the raw text with the tables alone, so no record code takes part in the
    // expectation. Comparing dumps rather than values makes the order of the keys count.
    const std::string expected = project(Json::parse(text), kNetworkResponse).dump();
    EXPECT_EQ(response.toJson(), expected);
    // The rewrite reads back to the same records and writes the same text again.
    const NetworkResponse again = NetworkResponse::fromJson(response.toJson());
    // Equality covers what the text cannot show, and the second dump shows that rewriting is
    // stable: a list that goes through the cache repeatedly does not drift.
    EXPECT_EQ(again, response);
    EXPECT_EQ(again.toJson(), expected);
    // A single network and the proxy and DNS rules, as the connect call receives them.
    const Network &first = response.data.networkConf.front();
    EXPECT_EQ(first.toJson(),
              project(Json::parse(text)["data"]["networkConf"][0], kNetwork).dump());
    // Compared as a JSON value this time. The sample needs at least one proxy rule for this.
    EXPECT_EQ(response.data.proxyConf.front().toMap(),
              project(Json::parse(text)["data"]["proxyConf"][0], kProxyConf));
}

// One bad value anywhere, however deep, refuses the whole reply; no part of it is read with a gap.
// Callers thus never work with a list that is silently incomplete.
TEST(NetworkRecords, ValuesOfTheWrongTypeMakeTheWholeReplyUnreadable) {
    struct Case {
        const char *what;
        const char *pointer;  // where the value goes
        Json value;
    };
    // Nothing is converted: "9001" is no port and 1.5 is no creation time, though both look close.
    // The rows cover wrong scalars, an object for a list, a list for an object, bad list elements
    // and a missing required key.
    const std::vector<Case> cases = {
        {"port as text", "/data/networkConf/0/indexConf", Json::parse(R"([{"port":"9001"}])")},
        {"member list as object", "/data/networkConf/0/memberConf", Json::object()},
        {"fractional integer", "/data/networkConf/0/createdTime", 1.5},
        {"text where a boolean goes", "/data/networkConf/0/confUpdate",
         Json::parse(R"({"updateIndexConf":"true"})")},
        {"integer rule id of a network rule", "/data/networkConf/0/ipFilterConf",
         Json::parse(R"({"networkIpFilterConf":[{"ruleId":7}]})")},
        {"list element that is no object", "/data/networkConf/0/forwardConf",
         Json::parse(R"([1])")},
        {"target that is no text", "/data/proxyConf",
         Json::parse(R"([{"targetHost":{"domain":[1]}}])")},
        {"via list that is no list", "/data/networkConf/0/subnetConf",
         Json::parse(R"({"ipv4":[{"viaNodeIds":"n2"}]})")},
        {"missing message", "/message", nullptr},
        {"code as text", "/code", "200000000"},
        {"data as list", "/data", Json::array()},
    };
    for (const Case &c : cases) {
        Json doc = minimalResponse();
        // Writing through a pointer creates the key if the minimal reply lacks it, so the cases
        // can add "indexConf" or "subnetConf" without preparing them.
        doc[Json::json_pointer(c.pointer)] = c.value;
        // The null row stands for a missing message. The pointer has just written a null there,
        // and taking the key out again tests absence and not null.
        if (c.value.is_null()) doc.erase("message");
        EXPECT_THROW(NetworkResponse::fromMap(doc), JsonTypeError) << c.what;
    }
    // The control: the unchanged reply is readable, so each exception above comes from the value
    // put in and not from the base document.
    EXPECT_NO_THROW(NetworkResponse::fromMap(minimalResponse()));
    // Valid JSON that is no object and text that is no JSON both end in the same exception as a
    // wrong type, so a caller has one type to catch for an unreadable reply.
    EXPECT_THROW(NetworkResponse::fromJson("[1]"), JsonTypeError);
    EXPECT_THROW(NetworkResponse::fromJson("{not json"), JsonTypeError);
}

TEST(NetworkRecords, FieldsWithRulesOfTheirOwn) {
    // "type" of proxy and DNS hosts: an integer, or the decimal text of one.
    const std::vector<std::pair<Json, JInt>> types = {{3, 3},
                                                      {"3", 3},
                                                      {"+4", 4},
                                                      {"-2", -2},
                                                      {"x", std::nullopt},
                                                      {"3x", std::nullopt},
                                                      {2.5, std::nullopt},
                                                      {nullptr, std::nullopt},
                                                      {true, std::nullopt}};
    // Unlike the strict fields, "type" never throws. A sign is accepted, so "+4" gives 4, but the
    // text must be used up entirely: "3x" gives nothing rather than 3. The fraction 2.5 is not
    // rounded, and true does not count as 1.
    for (const auto &[value, expected] : types) {
        Json host = {{"type", value}};
        EXPECT_EQ(ProxyHost::fromMap(host).type, expected) << value.dump();
        EXPECT_EQ(DnsHost::fromMap(host).type, expected) << value.dump();
    }

    // Via lists are never absent; the IPv6 one is called "viaNodeIdss" both ways.
    EXPECT_EQ(
        Ipv4::fromMap(Json::object()).toJson(),
        R"({"subnetId":null,"networkAddress":null,"prefixLength":null,"viaNodeIds":[],"netmask":null})");
    // The input uses the IPv4 spelling on purpose. It is an unknown key for IPv6, so "a" is
    // dropped and the list stays empty. "netmask" takes a whole object, because it is kept as any
    // JSON value and written back untouched.
    const Ipv6 v6 = Ipv6::fromMap(Json::parse(R"({"viaNodeIds":["a"],"netmask":{"any":1}})"));
    EXPECT_TRUE(v6.viaNodeIdss.empty());
    EXPECT_EQ(
        v6.toJson(),
        R"({"subnetId":null,"networkAddress":null,"prefixLength":null,"viaNodeIdss":[],"netmask":{"any":1}})");

    // A "vynid" from outside is not ours: it reads as -1 and is never written.
    Network n = Network::fromMap(Json::parse(R"({"networkId":"n1","vynid":5})"));
    EXPECT_EQ(n.vynid, -1);
    // Set by the program after reading, as the facade does for connected networks. It lives in
    // memory only, so a network written and read again is back at -1.
    n.vynid = 3;
    EXPECT_EQ(n.toJson().find("vynid"), std::string::npos);
    Network other = n;
    other.vynid = 4;
    // Equality does count the vyn id although the text omits it, so two networks with the same
    // JSON can differ and a change of connection is seen as a change of the record.
    EXPECT_NE(n, other);

    // A refused reply with no data reads with three empty lists.
    const auto refused = NetworkResponse::fromJson(
        R"({"succeeded":false,"code":400000001,"message":"no such account"})");
    // "data" may be missing altogether, which is different from the list given as "data" above,
    // which throws. The refusal's code and message thus stay readable.
    EXPECT_TRUE(refused.data.networkConf.empty() && refused.data.proxyConf.empty() &&
                refused.data.dnsConf.empty());
    EXPECT_EQ(
        refused.toJson(),
        R"({"data":{"networkConf":[],"proxyConf":[],"dnsConf":[]},"succeeded":false,"code":400000001,"message":"no such account","userId":null})");

    // The cache sets the user id; an absent one equals the empty one.
    NetworkResponse cached = refused;
    cached.userId = "";
    // This holds for comparison only: the rewrite above shows an absent user id as null, and a
    // real id such as "u1" makes the records differ.
    EXPECT_EQ(cached, refused);
    cached.userId = "u1";
    EXPECT_NE(cached, refused);

    // A record with nothing set still writes each of its keys, as null, so the reader always finds
    // the same set in the same order.
    EXPECT_EQ(
        NetworkDetails{}.toJson(),
        R"({"networkId":null,"userId":null,"networkName":null,"netId":null,"ethernet":null,"device":null,"type":null,"status":null})");
}
