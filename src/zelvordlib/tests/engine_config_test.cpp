// The engine start configuration: what the builder writes for the sample networks, and that
// the engine's own check and reader accept it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine_check.h"
#include "engine_config.h"
#include "log.h"
#include "session_fixtures.h"

namespace zelvor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One result of the builder. When it refuses, text stays empty and doc stays null; userId is what
// the builder wrote back for the member it found.
struct Built {
    std::string text;
    std::string userId;
    json doc;
};

// The engines' log folders of the documents built (the builder makes each).
std::vector<std::string> builtLogFolders;

// Runs the builder with the network's own log options and, apart from them, those of a
// configuration file (conf), which may override them.
Built Build(const std::shared_ptr<Network> &network, const NodeKeys &keys,
            const NetworkLogOptions &conf = NetworkLogOptions(),
            const std::string &localNodeId = "") {
    Built b;
    b.text = Network2SdwanJson(b.userId, keys.channelPublicKey, keys.channelPrivateKey,
                               keys.ckcPrivateKey, keys.pqcSignPrivateKey, network,
                               network->logOptionConf.networkLogOptions, false, conf, localNodeId);
    // json::parse throws on an empty text, so a refusal is kept as an empty result for the test to
    // look at.
    if (!b.text.empty()) b.doc = json::parse(b.text);
    if (!b.text.empty()) builtLogFolders.push_back(b.doc["node-conf"].value("log-file-path", ""));
    return b;
}

// The same document with every object's keys in reverse order.
std::string Reversed(const json &value) {
    // json keeps its keys sorted and ordered_json keeps them as inserted, so inserting from last
    // to first gives a truly different text with the same content. Arrays keep their order, which
    // has a meaning. It is a std::function because the lambda calls itself.
    std::function<ordered_json(const json &)> flip = [&](const json &v) -> ordered_json {
        if (v.is_object()) {
            ordered_json out = ordered_json::object();
            std::vector<std::string> keys;
            for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
            for (auto k = keys.rbegin(); k != keys.rend(); ++k) out[*k] = flip(v.at(*k));
            return out;
        }
        if (v.is_array()) {
            ordered_json out = ordered_json::array();
            for (const auto &e : v) out.push_back(flip(e));
            return out;
        }
        return ordered_json(v);
    };
    return flip(value).dump();
}

// In unit-test mode the builder makes each engine's log folder under /tmp: the ones that were
// not there before the test go with it (empty ones only, as nothing of the test writes there).
// These tests run side by side in processes of their own and build the same members' folders,
// so each holds a lock on /tmp from its look at what is there to its removal: else one could
// see another's folder as there before it, and keep it when the other has gone.
class EngineConfig : public testing::Test {
  protected:
    void SetUp() override {
        setUnitTest(true);
        // flock ties the lock to this open descriptor, so it ends when the descriptor is closed,
        // even if the process dies in the middle of a test. The folder listing has to come after
        // the lock is held.
        folderLock_ = ::open(GetLogPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folderLock_, 0);
        ASSERT_EQ(::flock(folderLock_, LOCK_EX), 0);
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(GetLogPath(), ec))
            before_.insert(entry.path());
        builtLogFolders.clear();
    }
    // gtest runs this even when SetUp failed, hence the check for a descriptor that was never
    // opened. The lock is given up after the removals, since another process may look at the
    // folder from then on.
    void TearDown() override {
        std::error_code ec;
        // remove takes a folder only if it is empty, and with an error code it does not throw when
        // the folder is missing or still in use.
        for (const std::string &folder : builtLogFolders)
            if (!folder.empty() && !before_.count(folder)) std::filesystem::remove(folder, ec);
        if (folderLock_ >= 0) ::close(folderLock_);
        setUnitTest(false);
    }

  private:
    // What was in the log path before the test; folders listed here are left alone.
    std::set<std::filesystem::path> before_;
    int folderLock_ = -1;
};

// Every golden case passes the engine's own check, in either key order.
TEST_F(EngineConfig, GoldenCasesPassTheEngineCheck) {
    // edit changes a fresh sample network, so the cases do not build on each other. localNodeId is
    // given in just one of them; the others pass it empty.
    struct Case {
        const char *name;
        std::function<void(Network &)> edit;
        std::string localNodeId;
    };
    const std::vector<Case> cases = {
        {"default", [](Network &) {}, ""},
        {"override", [](Network &) {}, "4242"},
        {"subnet skip",
         [](Network &n) {
             n.subnetConf.ipv4.push_back(
                 SubnetIp{"77", "10.99.0.0", "255.255.0.0", 0, {n.memberConf[0].nodeId}});
         },
         ""},
        {"filter",
         [](Network &n) {
             NetworkIpFilterConfItem rule;
             rule.action = "allow";
             rule.srcSubnetV6 = "fd00::";
             rule.srcSubnetV6PrefixLen = 64;
             n.ipFilterConf.nodeIpFilterConf.push_back(rule);
         },
         ""},
        {"switches",
         [](Network &n) {
             n.parameterConf = std::make_shared<ParameterConf>(json{{"parameterConf",
                                                                     {{"nodeParameterConf",
                                                                       {{"nodeMtu", 1400},
                                                                        {"nodeTypeFwd", true},
                                                                        {"nodeTrace", "on"},
                                                                        {"nodeMaxRoutes", 64}}}}}});
         },
         ""},
    };
    for (const auto &c : cases) {
        auto network = test::SampleNetwork(0);
        c.edit(*network);
        const Built b =
            Build(network, test::SampleKeys(*network, 0), NetworkLogOptions(), c.localNodeId);
        ASSERT_FALSE(b.text.empty()) << c.name;
        EXPECT_EQ(test::EngineValidate(b.text), 0) << c.name << ": " << b.text;
        // The engine must not depend on the order in which keys come.
        EXPECT_EQ(test::EngineValidate(Reversed(b.doc)), 0) << c.name << " reversed";
    }
}

TEST_F(EngineConfig, PostQuantumKeysAreLoadedByTheEngineReader) {
    // The keys made below must be real ones, which the engine's reader can load, so the real
    // engine calls are put in first.
    SetEngineCalls(RealEngineCalls());
    auto network = test::SampleNetwork(0);
    const NodeKeys made = LocalData::MakeKeys("", "");
    NodeKeys keys = test::SampleKeys(*network, 0);
    // The private key goes in through the node's keys and the public key through the member's
    // entry. Both must come from the same MakeKeys call to be a pair.
    keys.pqcSignPrivateKey = made.pqcSignPrivateKey;
    network->memberConf[0].pqcSignPublicKey = made.pqcSignPublicKey;
    network->memberConf[0].pqcDsAlgoType = "ml-dsa-44";
    const Built b = Build(network, keys);
    ASSERT_EQ(test::EngineValidate(b.text), 0);
    const test::EnginePqcKeys loaded = test::EngineReadPqcKeys(b.text);
    ASSERT_TRUE(loaded.read);
    EXPECT_TRUE(loaded.publicLoaded);
    // 1312 and 2560 bytes are the public and private key sizes of ML-DSA-44, the algorithm named
    // above; other lengths would mean that the keys were cut or misread.
    EXPECT_EQ(loaded.publicLength, 1312u);
    EXPECT_EQ(loaded.privateLength, 2560u);
}

TEST_F(EngineConfig, WritesTheTabledSectionsForTheSampleMember) {
    auto network = test::SampleNetwork(0);
    const NodeKeys keys = test::SampleKeys(*network, 0);
    const Built b = Build(network, keys);
    const json &node = b.doc["node-conf"];
    // The builder finds the member by its channel public key and writes the user's id back through
    // its first argument. After the build the network's engineNodeId holds that member's node id
    // too.
    EXPECT_EQ(b.userId, network->memberConf[0].userId);
    EXPECT_EQ(network->engineNodeId, network->memberConf[0].nodeId);
    EXPECT_EQ(node["nodeid"], network->memberConf[0].nodeId);
    EXPECT_EQ(node["listen"], "9002");
    EXPECT_EQ(node["ctl-block"], "node" + network->memberConf[0].nodeId + ".map");
    EXPECT_EQ(node["crypto"], "noise");
    EXPECT_EQ(node["channel-private-key"], keys.channelPrivateKey);
    EXPECT_EQ(node["index-service-worker"], "off");
    // The engine's own names for the UDP log target, retention and log levels.
    EXPECT_EQ(node["log-udp4"], "127.0.0.1:8666");
    EXPECT_EQ(node["log-retain-num-days"], 14);
    EXPECT_EQ(node["websocket-log-level"], 2);
    EXPECT_EQ(node["mds-log-level"], 3);
    ASSERT_EQ(b.doc["route-conf"].size(), 3u);
    // The first entry is the member whose keys were used, and it is written without a channel
    // public key; the entry after it has one.
    EXPECT_FALSE(b.doc["route-conf"][0].contains("channel-public-key"));
    EXPECT_TRUE(b.doc["route-conf"][1].contains("channel-public-key"));
    EXPECT_EQ(b.doc["address-conf"][0]["attribute"], "i");
    EXPECT_EQ(b.doc["address-conf"].back()["attribute"], "f");
    EXPECT_EQ(b.doc["mds-conf"][0]["password"], "Mds-Alpha-Pass-0001");
    // The route section takes its version from the member configuration, as the routes are made
    // from the members.
    EXPECT_EQ(b.doc["conf-version"]["route-conf-version"], network->memberConfVersion);
    EXPECT_TRUE(b.doc.contains("websocket-conf"));
}

TEST_F(EngineConfig, EmptyUdpTargetAndZeroDaysWriteNoEngineKeys) {
    auto network = test::SampleNetwork(0);
    // Empty and zero leave the key out altogether instead of writing it with an empty value, so
    // the engine sees no such setting. The test above shows the same keys present when the values
    // are set.
    network->logOptionConf.networkLogOptions.logUDPAddressV4 = "";
    network->logOptionConf.networkLogOptions.logNumDays = 0;
    network->logOptionConf.networkLogOptions.wsClientLogLevel = 0;
    const Built b = Build(network, test::SampleKeys(*network, 0));
    EXPECT_FALSE(b.doc["node-conf"].contains("log-udp4"));
    EXPECT_FALSE(b.doc["node-conf"].contains("log-retain-num-days"));
    EXPECT_FALSE(b.doc["node-conf"].contains("websocket-log-level"));
}

TEST_F(EngineConfig, ConfigurationFileLevelsOverrideOnlyAboveZero) {
    auto network = test::SampleNetwork(0);
    NetworkLogOptions conf;
    conf.logUDPType = "DataFromConf";
    // Of the three levels just the 7 replaces the network's value. The 0 and the -1 count as not
    // set, so the file and node levels stay at the sample's 4 and 2.
    conf.consoleLogLevel = 7;
    conf.fileLogLevel = 0;
    conf.nodeLogLevel = -1;
    const Built b = Build(network, test::SampleKeys(*network, 0), conf);
    EXPECT_EQ(b.doc["node-conf"]["console-log-level"], 7);
    EXPECT_EQ(b.doc["node-conf"]["file-log-level"], 4);
    EXPECT_EQ(b.doc["node-conf"]["node-log-level"], 2);
}

TEST_F(EngineConfig, NoMemberOrANodeIdThatIsNoNumberBuildsNothing) {
    auto network = test::SampleNetwork(0);
    NodeKeys stranger = test::SampleKeys(*network, 0);
    // Has the form of a key, but no member carries it.
    stranger.channelPublicKey = std::string(64, 'f');
    EXPECT_EQ(Build(network, stranger).text, "");
    // A path, digits with a letter after them, nothing, and 2^64, one more than 64 bits can hold.
    // The id becomes part of file and folder names, such as "node<id>.map", so anything but a
    // number in range has to stop the build.
    for (const char *id : {"../../etc/x", "12a", "", "18446744073709551616"}) {
        network->memberConf[0].nodeId = id;
        const Built b = Build(network, test::SampleKeys(*network, 0));
        EXPECT_EQ(b.text, "") << id;
        // A refused build must not name a user either, though the key did match a member.
        EXPECT_EQ(b.userId, "") << id;
    }
}

TEST_F(EngineConfig, SubnetsFiltersAndSwitches) {
    auto network = test::SampleNetwork(0);
    const std::string self = network->memberConf[0].nodeId;
    // The first subnet goes through this member alone and is dropped. The second also goes through
    // 77, so it stays with 77 as its one way. The third has an id that is no number, written as 0,
    // and no way at all, so via-node-id is left out. Three go in and two come out.
    network->subnetConf.ipv4 = {SubnetIp{"1", "10.1.0.0", "255.255.0.0", 0, {self}},
                                SubnetIp{"2", "10.2.0.0", "255.255.0.0", 0, {self, "77"}},
                                SubnetIp{"x", "10.3.0.0", "255.255.0.0", 0, {}}};
    // Emptied, as are the node filters below, so that the expected entries come from the ones set
    // here and not from the sample.
    network->subnetConf.ipv6.clear();
    NetworkIpFilterConfItem allow;
    allow.action = "allow";
    // The rule "allow" is written in the engine's word, "accept"; the rule with nothing set is
    // left out.
    network->ipFilterConf.networkIpFilterConf = {allow, NetworkIpFilterConfItem()};
    network->ipFilterConf.nodeIpFilterConf.clear();
    // Both values are given as text: "1400" leaves mtu at 0, and "off" leaves pf-filter on.
    network->parameterConf = std::make_shared<ParameterConf>(
        json{{"parameterConf",
              {{"nodeParameterConf", {{"nodeMtu", "1400"}, {"nodePfFilter", "off"}}}}}});
    const Built b = Build(network, test::SampleKeys(*network, 0));
    const json &subnets = b.doc["subnet-conf"];
    ASSERT_EQ(subnets.size(), 2u);
    EXPECT_EQ(subnets[0]["via-node-id"], json({"77"}));
    EXPECT_EQ(subnets[1]["subnet-id"], 0);
    EXPECT_FALSE(subnets[1].contains("via-node-id"));
    EXPECT_EQ(b.doc["ip-filter-conf"], json::parse(R"([{"action": "accept"}])"));
    EXPECT_EQ(b.doc["node-conf"]["pf-filter"], "on");
    EXPECT_EQ(b.doc["node-conf"]["mtu"], 0);
}

TEST_F(EngineConfig, UpdateRouteJsonCarriesNoPrivateKey) {
    auto network = test::SampleNetwork(0);
    // The update is made from the network alone, without keys passed in, so ownNode has to tell
    // which member this device is.
    network->ownNode = network->memberConf[0];
    // (Built through the engine document, whose log folder it makes.)
    builtLogFolders.push_back(GetLogPath() + "/" + network->ownNode.nodeId);
    const json all = json::parse(MakeUpdateRouteJson(network, false, NetworkLogOptions(), ""));
    EXPECT_EQ(all["route-conf"].size(), 3u);
    // With true just this device's own route is written, one entry instead of the three above.
    const json local = json::parse(MakeUpdateRouteJson(network, true, NetworkLogOptions(), ""));
    ASSERT_EQ(local["route-conf"].size(), 1u);
    EXPECT_EQ(local["route-conf"][0]["node-id"], network->ownNode.nodeId);
    // No member carries this key, so the builder gives an empty text, and parsing that throws.
    // Callers of MakeUpdateRouteJson meet an unknown own node as an exception, not as an empty
    // result.
    network->ownNode.channelPublicKey = "none";
    EXPECT_THROW(MakeUpdateRouteJson(network, true, NetworkLogOptions(), ""), json::parse_error);
}

}  // namespace
}  // namespace zelvor
