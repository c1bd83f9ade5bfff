// The network record, its member nodes and the cloud's network-list reply.
#include "network_data.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_util.h"

namespace {

using namespace zelvor;
using nlohmann::json;

// Each record starts default-constructed, so a result shows what the reader does on its own. Tests
// about reading over an existing value call from_json directly instead.
template <typename Record>
Record Read(const json &j) {
    Record r;
    from_json(j, r);
    return r;
}

// The shared sample of a cloud network-list reply.
const json &Sample() {
    // Parsed on the first call and shared by the later ones, hence const: a test that wants a
    // changed document must copy it. A missing file leaves nothing to parse, so json::parse throws
    // and the next call tries again.
    static const json sample = [] {
        std::ifstream in(zelvor::test::SourcePath("tests/data/network_response.json"));
        return json::parse(in);
    }();
    return sample;
}

// The const operator[] does not check its index, so callers must stay within the sample; the tests
// here use 0 and 1.
const json &SampleNetwork(size_t i) {
    return Sample()["data"]["networkConf"][i];
}

// There are two sets of defaults. A key missing from the JSON gets the reader's value, such as
// ml-dsa-44, while a record built in code starts with an empty algorithm name and the fallback
// off.
TEST(NetworkNodeRecord, DefaultsOfTheReaderAndOfTheConstructor) {
    NetworkNode read = Read<NetworkNode>(json::object());
    EXPECT_EQ(read.nodeId, "");
    EXPECT_EQ(read.port, 0);
    EXPECT_EQ(read.pqcDsAlgoType, "ml-dsa-44");
    EXPECT_EQ(read.pqcKemAlgoType, "ml-kem-1024");
    EXPECT_TRUE(read.nonPqcFallbackEnabled);
    EXPECT_FALSE(read.enterpriseCryptoEnabled);
    // This flag separates a key that was absent from one that was sent as false; the value alone
    // is false in both cases.
    EXPECT_FALSE(read.enterpriseCryptoEnabledGiven);
    EXPECT_TRUE(read.proxyDomains.empty());

    json written = NetworkNode{};
    EXPECT_EQ(written.size(), 33u);
    EXPECT_EQ(written["pqcDsAlgoType"], "");
    EXPECT_EQ(written["pqcKemAlgoType"], "");
    EXPECT_EQ(written["nonPqcFallbackEnabled"], false);
    EXPECT_EQ(written["proxyDomains"], json::array());
    EXPECT_EQ(written.count("enterpriseCryptoEnabledGiven"), 0u);
}

TEST(NetworkNodeRecord, MistypedKeys) {
    // Presence of the key sets the flag, whatever its type. A text or null value is not converted,
    // so the value itself stays false.
    for (const char *text :
         {R"({"enterpriseCryptoEnabled":"true"})", R"({"enterpriseCryptoEnabled":null})"}) {
        NetworkNode node = Read<NetworkNode>(json::parse(text));
        EXPECT_FALSE(node.enterpriseCryptoEnabled) << text;
        EXPECT_TRUE(node.enterpriseCryptoEnabledGiven) << text;
    }
    // Mistyped scalars fall back instead of failing: the text "9001" gives port 0. The node id
    // loses its surrounding blanks, but list entries keep theirs, and null or {} stands for an
    // empty list. 68719476736 is 2 to the power 36, so the rekey field needs more than 32 bits.
    NetworkNode node = Read<NetworkNode>(json::parse(
        R"({"port":"9001","nodeId":"  7205759403792793601\n","pqcRekeyBytes":68719476736,
                       "proxyDomains":null,"proxyDomainSuffixs":{},"proxyDomainKeywords":[" k "]})"));
    EXPECT_EQ(node.port, 0);
    EXPECT_EQ(node.nodeId, "7205759403792793601");
    EXPECT_EQ(node.pqcRekeyBytes, 68719476736);
    EXPECT_TRUE(node.proxyDomains.empty());
    EXPECT_TRUE(node.proxyDomainSuffixs.empty());
    EXPECT_EQ(node.proxyDomainKeywords, std::vector<std::string>{" k "});
    // Lists are stricter than scalars: a text in place of the list, or a number inside it, throws.
    EXPECT_THROW(Read<NetworkNode>(json::parse(R"({"proxyDomains":"a.example"})")),
                 json::type_error);
    EXPECT_THROW(Read<NetworkNode>(json::parse(R"({"proxyDomains":[1]})")), json::type_error);
}

TEST(NetworkNodeRecord, RoundTripOfEverySampleMember) {
    for (size_t n = 0; n < 2; ++n) {
        for (const json &member : SampleNetwork(n)["memberConf"]) {
            NetworkNode node = Read<NetworkNode>(member);
            json written = node;
            NetworkNode again = Read<NetworkNode>(written);
            // Compared with the first written form, not with the member, because reading may have
            // filled in defaults for keys the cloud left out.
            EXPECT_EQ(json(again), written);
            EXPECT_TRUE(again.enterpriseCryptoEnabledGiven);
            // Every key the record knows comes back with the cloud's value.
            for (auto it = written.begin(); it != written.end(); ++it)
                if (member.contains(it.key())) {
                    EXPECT_EQ(it.value(), member[it.key()]) << it.key();
                }
        }
    }
}

TEST(NetworkRecord, WritingADefaultRecord) {
    json j = Network{};
    for (const char *list : {"indexConf", "forwardConf", "memberConf", "parameterConf"})
        EXPECT_TRUE(j[list].is_null()) << list;
    EXPECT_EQ(j["localNode"], json::object());
    EXPECT_EQ(j["confUpdate"]["nodeStatus"], 1);
    // One status plus 16 update flags; the loop below checks that each flag starts as false.
    EXPECT_EQ(j["confUpdate"].size(), 17u);
    for (const auto &[key, value] : j["confUpdate"].items())
        if (key != "nodeStatus") {
            EXPECT_EQ(value, false) << key;
        }
    EXPECT_EQ(j["mdsConfVersion"], "");
    EXPECT_EQ(j["pullNodeIpFilterConfVersion"], "");
    EXPECT_EQ(j["rawJson"], "");
    EXPECT_EQ(j["logOptionConf"]["zelvordLogOptions"], json());
    // Local fields stay out of the JSON.
    for (const char *local : {"engineNodeId", "ownNode", "proxyConfItems", "dnsConfItems"})
        EXPECT_EQ(j.count(local), 0u) << local;
}

TEST(NetworkRecord, ReadingAnEmptyObject) {
    Network network = Read<Network>(json::object());
    EXPECT_EQ(network.rawJson, "{}");
    ASSERT_NE(network.parameterConf, nullptr);
    EXPECT_TRUE(network.parameterConf->GetParameterConfAll().is_null());
    // A read without confUpdate gives 0, whereas a record built in code starts with 1.
    EXPECT_EQ(network.confUpdate.nodeStatus, 0);
    EXPECT_TRUE(network.memberConf.empty());
    EXPECT_EQ(network.networkId, "");
    EXPECT_TRUE(json(network)["parameterConf"].is_null());
}

TEST(NetworkRecord, MembersTakeTheNetworksFieldsTheyLack) {
    Network network = Read<Network>(SampleNetwork(0));
    ASSERT_EQ(network.memberConf.size(), 3u);
    const NetworkNode &bare = network.memberConf[2];  // sent without the network's own fields
    EXPECT_EQ(bare.networkType, 1);
    EXPECT_EQ(bare.accountId, "1790235500000000007");
    EXPECT_EQ(bare.networkName, "Alpha Office");
    EXPECT_EQ(bare.networkDescription, "Office mesh between Berlin and Lisbon");

    // The member takes the type and account from the network but keeps its own empty networkId.
    // The entry 7 is not dropped: it counts as an empty member and is then completed like the
    // first.
    Network noMemberId = Read<Network>(json::parse(
        R"({"networkId":"n1","networkType":2,"accountId":"a1","memberConf":[{"nodeId":"5"}, 7]})"));
    ASSERT_EQ(noMemberId.memberConf.size(), 2u);
    EXPECT_EQ(noMemberId.memberConf[0].networkId, "");  // never completed
    EXPECT_EQ(noMemberId.memberConf[0].networkType, 2);
    EXPECT_EQ(noMemberId.memberConf[1].accountId, "a1");  // a non-object member reads as {}
}

TEST(NetworkRecord, TheSampleNetworksRead) {
    // The function wants the list directly under data, while the cloud's reply holds it one level
    // deeper in data.networkConf, so the test wraps it again.
    std::vector<Network> networks = fromListNetworks({{"data", Sample()["data"]["networkConf"]}});
    ASSERT_EQ(networks.size(), 2u);
    const Network &alpha = networks[0];
    EXPECT_EQ(alpha.networkId, "1790235512341150721");
    EXPECT_EQ(alpha.indexConf.size(), 2u);
    EXPECT_EQ(alpha.indexConf[0].ipv6, "2001:db8:10::1");
    EXPECT_EQ(alpha.forwardConf.size(), 1u);
    EXPECT_EQ(alpha.forwardConf[0].port, 9003);
    EXPECT_EQ(alpha.subnetConf.ipv4[0].viaNodeIds, std::vector<std::string>{"7205759403792793601"});
    EXPECT_EQ(alpha.websocketConf.websocketNodes[0].port, 443);
    EXPECT_EQ(alpha.mdsConf.cacheConf[0].password, "Mds-Alpha-Pass-0001");
    EXPECT_EQ(alpha.ipFilterConf.networkIpFilterConf[0].ruleId, 0);  // the cloud sends it as text
    EXPECT_EQ(alpha.ipFilterConf.nodeIpFilterConf[0].ruleId, 302);
    EXPECT_EQ(alpha.ipFilterConf.nodeIpFilterConf[0].dstSubnetV4Netmask, "255.255.255.0");
    EXPECT_EQ(alpha.logOptionConf.networkLogOptions.logNumDays, 14);
    EXPECT_EQ(alpha.logOptionConf.zelvordLogOptions.keepLogDays, 7);
    EXPECT_EQ(alpha.memberConf[0].pqcRekeyBytes, 68719476736);
    EXPECT_EQ(alpha.memberConf[0].proxyDomains.size(), 2u);
    EXPECT_TRUE(alpha.confUpdate.updateSubnetConf);
    EXPECT_FALSE(alpha.confUpdate.updateIndexConf);
    EXPECT_EQ(alpha.parameterConf->GetNodeLong("nodeMtu"), 1400);
    EXPECT_EQ(alpha.nodeIpFilterConfVersion, "1718100000016");

    const Network &beta = networks[1];
    EXPECT_TRUE(beta.subnetConf.ipv4.empty());
    EXPECT_TRUE(beta.forwardConf.empty());
    EXPECT_EQ(beta.mdsConf.cacheConf.size(), 2u);
    EXPECT_FALSE(beta.logOptionConf.zelvordLogOptions.commonLogLevelGiven);
}

TEST(NetworkRecord, SampleNetworksWriteTheCloudsSectionsBack) {
    for (size_t n = 0; n < 2; ++n) {
        const json &cloud = SampleNetwork(n);
        json written = Read<Network>(cloud);
        for (const char *key : {"networkId", "networkName", "accountId", "networkDescription",
                                "networkType", "indexConf", "websocketConf", "parameterConf",
                                "confUpdate", "mdsConfVersion", "ipFilterConfVersion"})
            EXPECT_EQ(written[key], cloud[key]) << n << " " << key;
        // An empty list is written as null, so an empty forwardConf from the cloud has null as its
        // expected form.
        EXPECT_EQ(written["forwardConf"],
                  cloud["forwardConf"].empty() ? json() : cloud["forwardConf"]);
        EXPECT_EQ(written["pullMdsConfVersion"], cloud["mdsConfVersion"]);
        for (const auto &server : written["mdsConf"]["cacheConf"])
            EXPECT_EQ(server["password"], "***");

        // What was written reads back to the same record.
        json again = Read<Network>(written);
        // rawJson holds the text each record was read from. The first came from the cloud's
        // document and the second from the written one, so the two differ and are left out of the
        // comparison.
        written.erase("rawJson");
        again.erase("rawJson");
        EXPECT_EQ(again, written) << n;
    }
}

TEST(NetworkRecord, RawJsonIsKeptWholeButWrittenMasked) {
    Network network = Read<Network>(SampleNetwork(0));
    EXPECT_NE(network.rawJson.find("Mds-Alpha-Pass-0001"), std::string::npos);
    EXPECT_EQ(json::parse(network.rawJson), SampleNetwork(0));
    // The field is a string that itself holds JSON, so it needs a second parse to look inside. The
    // masking is done on the way out; the record keeps the full text.
    std::string written = json(network)["rawJson"];
    EXPECT_EQ(written.find("Mds-Alpha-Pass-0001"), std::string::npos);
    EXPECT_EQ(json::parse(written)["mdsConf"]["cacheConf"][0]["password"], "***");

    network.rawJson = "{not json";
    EXPECT_EQ(json(network)["rawJson"], "{not json");
}

TEST(NetworkRecord, ReadingTwiceKeepsOneCopyOfEachEntry) {
    Network network;
    from_json(SampleNetwork(0), network);
    // The second read replaces the lists instead of appending: two index entries remain, not four.
    from_json(SampleNetwork(0), network);
    EXPECT_EQ(network.indexConf.size(), 2u);
    EXPECT_EQ(network.forwardConf.size(), 1u);
    EXPECT_EQ(network.memberConf.size(), 3u);
}

TEST(NetworkRecord, ListsOfTheWrongShapeFail) {
    for (const char *key : {"indexConf", "forwardConf", "memberConf"}) {
        // An object with content is refused although an empty one passes, since {} counts as an
        // empty list.
        for (const json &bad : {json("x"), json(5), json(true), json({{"a", 1}})}) {
            json cloud = {{"networkId", "n"}, {key, bad}};
            EXPECT_THROW(Read<Network>(cloud), json::type_error) << key << " " << bad.dump();
        }
        for (const json &empty : {json(), json::object(), json::array()})
            EXPECT_NO_THROW(Read<Network>(json{{key, empty}})) << key;
    }
    EXPECT_TRUE(fromListNetworks(json::object()).empty());
    EXPECT_TRUE(fromListNetworks({{"data", json::array()}}).empty());
    EXPECT_TRUE(fromListNetworks({{"data", nullptr}}).empty());
    EXPECT_THROW(fromListNetworks({{"data", Sample()["data"]}}), json::type_error);
}

TEST(NetworkRecord, PullVersionsFallBackToTheCloudsAndCopy) {
    Network network = Read<Network>(SampleNetwork(1));
    EXPECT_EQ(network.GetPullMdsConfVersion(), network.mdsConfVersion);
    // A pull version that is set wins over the cloud's, without changing mdsConfVersion.
    network.pullMdsConfVersion = "1";
    EXPECT_EQ(network.GetPullMdsConfVersion(), "1");
    EXPECT_EQ(json(network)["pullMdsConfVersion"], "1");
    EXPECT_EQ(json(network)["mdsConfVersion"], "1718200000009");

    Network copy;
    copy.networkId = "other";
    // Takes over the version fields and leaves the network id alone. The copied cloud versions
    // matter too, as the pull getters fall back to them.
    copy.CopyVersions(network);
    EXPECT_EQ(copy.networkId, "other");
    EXPECT_EQ(copy.pullMdsConfVersion, "1");
    EXPECT_EQ(copy.dnsConfVersion, network.dnsConfVersion);
    EXPECT_EQ(copy.GetPullNodeIpFilterConfVersion(), network.nodeIpFilterConfVersion);
}

TEST(NetworkRecord, CopiesShareTheirParameterConf) {
    Network network = Read<Network>(SampleNetwork(0));
    // Copying the record copies the pointer, not the switches behind it. Setting nodeMtu from 1400
    // to 1280 through the copy is therefore seen by the original as well.
    Network copy = network;
    EXPECT_EQ(copy.parameterConf, network.parameterConf);
    copy.parameterConf->updateParameterConf(R"({"nodeParameterConf":{"nodeMtu":1280}})");
    EXPECT_EQ(network.parameterConf->GetNodeLong("nodeMtu"), 1280);
}

TEST(NetworkRecord, IsTunnelServer) {
    const json &data = Sample()["data"];
    Network alpha = Read<Network>(data["networkConf"][0]);
    // Proxy and DNS rules sit beside networkConf in the reply, so reading the network alone does
    // not bring them in.
    for (const json &rule : data["proxyConf"])
        alpha.proxyConfItems.push_back(Read<ProxyConfItem>(rule));
    for (const json &rule : data["dnsConf"])
        alpha.dnsConfItems.push_back(Read<ProxyConfItem>(rule));

    struct Case {
        const char *ownNodeId;
        bool server;
    };
    const Case cases[] = {
        {"7205759403792793601", true},   // proxy host of its own network
        {"7205759403792793602", false},  // only a DNS host
        {"7205759403792794002", false},  // a proxy host, but of the other network
        {"", false},
    };
    for (const auto &c : cases) {
        alpha.ownNode.nodeId = c.ownNodeId;
        EXPECT_EQ(alpha.IsTunnelServer(), c.server) << c.ownNodeId;
    }
    alpha.ownNode.nodeId = "";
    // Both sides now have an empty node id and the network id matches, so a plain comparison would
    // say yes. A node without an id must still not count as a server.
    alpha.proxyConfItems[0].proxyHost[0].nodes.push_back({alpha.networkId, ""});
    EXPECT_FALSE(alpha.IsTunnelServer());
}

TEST(NetworkRecord, GetNodeIdTakesTheLastMatchingMember) {
    auto network = std::make_shared<Network>(Read<Network>(SampleNetwork(0)));
    const std::string key = network->memberConf[1].channelPublicKey;
    EXPECT_EQ(GetNodeId(key, network), "7205759403792793602");
    // Two members now share one key. The answer moves from the member ending in 602 to the one
    // ending in 603, so the later entry wins.
    network->memberConf[2].channelPublicKey = key;
    EXPECT_EQ(GetNodeId(key, network), "7205759403792793603");
    EXPECT_EQ(GetNodeId("no such key", network), "");
    EXPECT_EQ(GetNodeId(key, nullptr), "");
}

TEST(NetworkRecord, LocalNodeIsWrittenOnlyWithANodeId) {
    Network network;
    // The node id alone decides: a member id without it is left out, and the whole object is
    // written empty.
    network.localNode.memberId = "m";
    EXPECT_EQ(json(network)["localNode"], json::object());
    network.localNode.nodeId = "7205759403792793601";
    EXPECT_EQ(json(network)["localNode"]["memberId"], "m");
}

}  // namespace
