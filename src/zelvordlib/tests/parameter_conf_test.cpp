/*
 * Checks how a network's switches are looked up and how they are replaced. Switches wraps section
 * text in a network document, and the resulting ParameterConf is then asked about its common,
 * network and node sections. A missing or mistyped section makes a question answer its default
 * instead of failing. Updates come in two forms: text that replaces the whole tree, or one named
 * section taken from another ParameterConf. The sectional test also looks for log lines on stderr,
 * so it sets the log level before capturing.
 */
#include "parameter_conf.h"

#include <gtest/gtest.h>

#include "log.h"

namespace {

using namespace zelvor;
using nlohmann::json;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

ParameterConf Switches(const char *parameterConf) {
    return ParameterConf(json{{"networkId", "n1"}, {"parameterConf", json::parse(parameterConf)}});
}

TEST(ParameterConf, EveryQuestionHasItsDefaultWithoutSwitches) {
    for (const json &document :
         {json{{"networkId", "n1"}}, json(), json::array({1}), json{{"parameterConf", "off"}},
          json{{"parameterConf", {{"nodeParameterConf", "x"}}}}}) {
        ParameterConf conf(document);
        EXPECT_EQ(conf.GetGlobalStr("commonTunnelConf"), "");
        EXPECT_EQ(conf.GetNetworkStr("netDumpRawJson"), "");
        // On and Off are separate questions, not opposites: with no switch set, both answer no.
        EXPECT_FALSE(conf.IsNetworkOff("netDumpRawJson"));
        EXPECT_FALSE(conf.IsNetworkOn("netDumpRawJson"));
        EXPECT_FALSE(conf.GetNetworkBool("netProxyAllowDualStack"));
        // The tunnel is the exception: it counts as on until something turns it off.
        EXPECT_TRUE(conf.isZelvorTunnelOn());
        EXPECT_FALSE(conf.isDumpTunnelConfOff());
        EXPECT_FALSE(conf.isDumpProxyConfOff());
        EXPECT_FALSE(conf.isDumpDnsConfOff());
        EXPECT_EQ(conf.GetNodeStr("nodeTrace"), "");
        EXPECT_EQ(conf.GetNodeLong("nodeMtu"), 0);
        EXPECT_EQ(conf.GetNodeBoolAsStr("nodeTypeFwd"), "false");
        EXPECT_FALSE(conf.IsNodeContains("nodeMtu"));
        EXPECT_FALSE(conf.isZelvorProxyOn());
    }
}

TEST(ParameterConf, SwitchValuesAreReadExactly) {
    struct Case {
        const char *tunnel;
        bool on;
    };
    // The tunnel column is raw JSON. Blanks are trimmed, so " off " turns the tunnel off, but case
    // counts and "OFF" does not. The bool false is not the text off, so the tunnel stays on.
    for (const Case &c : {Case{R"("OFF")", true}, Case{R"(" off ")", false},
                          Case{R"("off")", false}, Case{R"("on")", true}, Case{"false", true}}) {
        std::string text =
            std::string(R"({"commonParameterConf":{"commonTunnelConf":)") + c.tunnel + "}}";
        EXPECT_EQ(Switches(text.c_str()).isZelvorTunnelOn(), c.on) << c.tunnel;
    }

    ParameterConf conf = Switches(R"({
        "commonParameterConf": {"commonDumpTunnelConf": "off", "commonDumpProxyConf": "on"},
        "networkParameterConf": {"netDumpRawJson": true, "netDumpMdsConf": "off",
                                 "netProxyAllowDualStack": true, "netZelvorSocksProxy": "on"},
        "nodeParameterConf": {"nodeMtu": "1400", "nodeTypeFwd": null, "nodeMaxRoutes": 4096,
                              "nodeWebsocketMaxConnections": 8589934592}})");
    EXPECT_TRUE(conf.isDumpTunnelConfOff());
    EXPECT_FALSE(conf.isDumpProxyConfOff());
    // The switch holds the bool true, not text, so it is neither on nor off.
    EXPECT_FALSE(conf.IsNetworkOn("netDumpRawJson"));
    EXPECT_FALSE(conf.IsNetworkOff("netDumpRawJson"));
    EXPECT_TRUE(conf.IsNetworkOff("netDumpMdsConf"));
    EXPECT_TRUE(conf.GetNetworkBool("netProxyAllowDualStack"));
    // Being contained says nothing about the type: "1400" is there but reads as 0, and a null
    // value is there too.
    EXPECT_TRUE(conf.IsNodeContains("nodeMtu"));
    EXPECT_EQ(conf.GetNodeLong("nodeMtu"), 0);
    EXPECT_TRUE(conf.IsNodeContains("nodeTypeFwd"));
    EXPECT_EQ(conf.GetNodeBoolAsStr("nodeTypeFwd"), "false");
    EXPECT_EQ(conf.GetNodeLong("nodeMaxRoutes"), 4096);
    EXPECT_EQ(conf.GetNodeLong("nodeWebsocketMaxConnections"), 8589934592);
    EXPECT_FALSE(conf.isZelvorProxyOn());
    EXPECT_EQ(conf.GetParameterConf("networkParameterConf")["netDumpMdsConf"], "off");
    EXPECT_TRUE(conf.GetParameterConf("missing").is_null());
}

TEST(ParameterConf, WholeUpdateFromText) {
    ParameterConf conf = Switches(R"({"nodeParameterConf": {"nodeMtu": 1400}})");
    // Replaces every section, so nodeMtu is gone. The text holds the sections themselves, without
    // the enclosing parameterConf key that the constructor looks for.
    conf.updateParameterConf(R"({"commonParameterConf": {"commonTunnelConf": "off"}})");
    EXPECT_FALSE(conf.isZelvorTunnelOn());
    EXPECT_FALSE(conf.IsNodeContains("nodeMtu"));
    // The parse fails before anything is replaced, so the earlier switches stay in force.
    EXPECT_THROW(conf.updateParameterConf("{not json"), json::parse_error);
    EXPECT_FALSE(conf.isZelvorTunnelOn());
}

TEST(ParameterConf, SectionalUpdate) {
    auto source = std::make_shared<ParameterConf>(json::parse(R"({"parameterConf": {
        "networkParameterConf": {"netDumpIndexConf": "off"}, "commonParameterConf": 5}})"));
    log_set_level(4);

    ParameterConf conf = Switches(R"({"nodeParameterConf": {"nodeMtu": 1400},
                                      "networkParameterConf": {"netDumpIndexConf": "on"}})");
    CaptureStderr();
    // With false as the first argument nothing is copied and the call just logs, so the switch
    // stays on.
    conf.updateParameterConf(false, "n1", "networkParameterConf", source);
    EXPECT_NE(GetCapturedStderr().find("No networkParameterConf Update, networkId = n1"),
              std::string::npos);
    EXPECT_TRUE(conf.IsNetworkOn("netDumpIndexConf"));

    CaptureStderr();
    conf.updateParameterConf(true, "n1", "networkParameterConf", source);
    EXPECT_NE(GetCapturedStderr().find("networkParameterConf Updated, networkId = n1"),
              std::string::npos);
    EXPECT_TRUE(conf.IsNetworkOff("netDumpIndexConf"));
    EXPECT_EQ(conf.GetNodeLong("nodeMtu"), 1400);  // other sections stay

    // A section the source lacks becomes null: every question on it answers its default.
    conf.updateParameterConf(true, "n1", "nodeParameterConf", source);
    EXPECT_FALSE(conf.IsNodeContains("nodeMtu"));
    EXPECT_TRUE(conf.GetParameterConfAll().contains("nodeParameterConf"));

    // There is no tree yet, so the update creates one with this section.
    ParameterConf without(json{{"networkId", "n2"}});
    without.updateParameterConf(true, "n2", "networkParameterConf", source);
    EXPECT_TRUE(without.IsNetworkOff("netDumpIndexConf"));

    // Here the tree is a plain text and cannot take a section, so the update throws and leaves the
    // text as it was.
    ParameterConf broken(json{{"parameterConf", "text"}});
    EXPECT_THROW(broken.updateParameterConf(true, "n3", "nodeParameterConf", source),
                 json::type_error);
    EXPECT_EQ(broken.GetParameterConfAll(), "text");
}

}  // namespace
