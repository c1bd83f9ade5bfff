// The start configuration check: every finding is refused with its message before anything
// starts, and a complete configuration passes.
#include <gtest/gtest.h>

#include <string>

#include "vyn_conf.h"

namespace {

// A complete configuration of node 1 with one peer; a case replaces one piece of it.
std::string config(
    const std::string &node_members = R"("nodeid": "1", "listen": "9001")",
    const std::string &route = R"({"node-id": "1", "tun-ipv4": "10.1.0.1",
                        "tun-ipv4-netmask": "255.255.0.0"},
                       {"node-id": 2, "tun-ipv4": "10.1.0.2", "tun-ipv4-netmask": "255.255.0.0"})",
    const std::string &address =
        R"({"attribute": "if", "node-id": "2", "address-v4": "192.0.2.2", "port": "9001"})",
    const std::string &extra = "") {
    // The pieces are inserted as they are. The route and address pieces sit inside arrays, so they
    // may hold several objects or entries of a wrong type. The extra piece follows the last
    // section and must bring its own leading comma.
    return "{\"node-conf\": {" + node_members + "}, \"route-conf\": [" + route +
           "], \"address-conf\": [" + address + "]" + extra + "}";
}

// One text and a part of the message it must cause. An empty message means that the check has to
// accept the text and print nothing.
struct Case {
    std::string text;
    const char *message;  // empty: the text passes
};

// A row changes one piece and keeps the others valid, so the message can be traced to that piece.
// Replacing the route with a bare entry for node 1 is enough for this, as the passing rows with
// attribute "if" and "" show.
TEST(Validate, TableOfCases) {
    // A public key has 64 hex characters. The rows use this one with a character removed and with
    // one added, and both are refused.
    const std::string key64(64, 'a');
    const std::string key128(128, 'b');
    // Limits are tested on both sides: an ifname of 15 characters passes and one of 16 fails, and
    // the MTU passes at vyn_conf_mtu_limit(0) and fails one above it. Lite mode and a public index
    // service pass without a nodeid, routes or addresses. For other nodes address-conf may be left
    // out only if websocket-conf has its websocket-nodes, and the local node needs its own route
    // entry. Shortened keys are checked as well, so "liste" with 70000 is refused like "listen".
    const Case cases[] = {
        {config(), ""},
        {"{\"node-conf\": {\"litemode\": \"on\"}}", ""},
        {"{\"node-conf\": {\"public-index-service\": \"on\"}}", ""},
        // not JSON, or no object
        {"", "Invalid JSON string"},
        {"{\"node-conf\": ", "Invalid JSON string"},
        {config() + "x", "Invalid JSON string"},
        {"[1, 2]", "Invalid JSON string: not an object"},
        // node-conf values
        {config(R"("nodeid": "abc")"), "Invalid nodeid = abc"},
        {config(R"("nodeid": " 1")"), ""},
        {config(R"("nodeid": "1", "ifname": "abcdefghijklmnop")"),
         "Invalid length of ifname = abcdefghijklmnop"},
        {config(R"("nodeid": "1", "ifname": "abcdefghijklmno")"), ""},
        {config(R"("nodeid": "1", "enterprise-crypto-enabled": "yes")"),
         "Invalid enterprise-crypto-enabled value = yes (must be 'true' or 'false')"},
        {config(R"("nodeid": "1", "enterprise-crypto-enabled": "false")"), ""},
        {config(R"("nodeid": "1", "enterprise-crypto-fallback-enabled": "1")"),
         "Invalid enterprise-crypto-fallback-enabled value = 1"},
        {config(R"("nodeid": "1", "non-pqc-fallback-enabled": true)"), ""},
        {config(R"("nodeid": "1", "channel-public-key": ")" + key64.substr(1) + "\""),
         "Invalid public key = "},
        {config(R"("nodeid": "1", "channel-public-key": ")" + key64 + "a\""),
         "Invalid public key = "},
        {config(R"("nodeid": "1", "channel-private-key": "secret")"), "Invalid private key"},
        {config(R"("nodeid": "1", "channel-private-key": ")" + key128 + "\""), ""},
        {config(R"("nodeid": "1", "listen": "0.0.0.0:9001")"), ""},
        {config(R"("nodeid": "1", "listen": "[:::9001]")"), ""},
        {config(R"("nodeid": "1", "listen": "70000")"), "Invalid port = 70000"},
        {config(R"("nodeid": "1", "listen": "")"), "Invalid port = 0"},
        {config(R"("nodeid": "1", "listen": "port")"), "Invalid port = port"},
        {config(R"("nodeid": "1", "listen": "0.0.0.0:0")"), "Invalid listen port 0.0.0.0"},
        {config(R"("nodeid": "1", "listen": "300.0.0.1:9001")"),
         "Invalid listen address 300.0.0.1"},
        {config(R"("nodeid": "1", "listen": "[zz::1:9001]")"), "Invalid listen address [zz::1"},
        {config(R"("nodeid": "1", "listen": "[9001]")"), "Invalid listen address [9001"},
        {config(R"("nodeid": "1", "listen": "[::1:99999]")"), "Invalid listen port [::1"},
        {config(R"("nodeid": "1", "liste": "70000")"), "Invalid port = 70000"},
        {config(R"("nodeid": "1", "mtu": "20")"), "Invalid mtu = 20"},
        // Packets of the MTU must fit the standard frames.
        {config(R"("nodeid": "1", "mtu": ")" + std::to_string(vyn_conf_mtu_limit(0)) + "\""), ""},
        {config(R"("nodeid": "1", "mtu": ")" + std::to_string(vyn_conf_mtu_limit(0) + 1) + "\""),
         "Invalid mtu = "},
        {config(R"("nodeid": "1", "mtu": {"a": 1})"), "Invalid mtu"},
        // route-conf values
        {config(R"("nodeid": "1")", R"({"node-id": "1", "tun-ipv4": "10.1.0.1"},
                                       {"node-id": "abc"})"),
         "Invalid nodeid = abc"},
        {config(R"("nodeid": "1")", R"({"node-id": "1", "tun-ipv4": "10.1.0.300"})"),
         "Invalid tunnel-ip address 10.1.0.300"},
        {config(R"("nodeid": "1")",
                R"({"node-id": "1", "tun-ipv4": "10.1.0.1", "tun-ipv4-netmask": "255.0"})"),
         "Invalid tunnel subnet 255.0"},
        {config(R"("nodeid": "1")", R"({"node-id": "1", "enterprise-crypto-enabled": "no"})"),
         "Invalid enterprise-crypto-enabled value = no"},
        {config(R"("nodeid": "1")", R"({"node-id": "1", "tun-ipv6-prefix-len": 129})"),
         "Invalid tun-ipv6-prefix-len = 129"},
        // address-conf values
        {config(R"("nodeid": "1")", R"({"node-id": "1"})", R"({"attribute": "w"})"),
         "Invalid attribute = w"},
        {config(R"("nodeid": "1")", R"({"node-id": "1"})", R"({"attribute": "if"})"), ""},
        {config(R"("nodeid": "1")", R"({"node-id": "1"})", R"({"attribute": ""})"), ""},
        {config(R"("nodeid": "1")", R"({"node-id": "1"})", R"({"node-id": "x"})"),
         "Invalid nodeid = x"},
        {config(R"("nodeid": "1")", R"({"node-id": "1"})", R"({"address-v4": "example.com"})"),
         "Invalid ip address = example.com"},
        {config(R"("nodeid": "1")", R"({"node-id": "1"})", R"({"address-v6": "1.2.3"})"),
         "Invalid ip address = 1.2.3"},
        {config(R"("nodeid": "1")", R"({"node-id": "1"})", R"({"port": "0"})"), "Invalid port = 0"},
        {config(R"("nodeid": "1")", R"({"node-id": "1"})", R"({"port": "x"})"), "Invalid port = x"},
        // required keys and section types
        {R"({"route-conf": [], "address-conf": []})", "Missing nodeid in node-conf"},
        {config(R"("nodeid": "0")"), "Missing nodeid in node-conf"},
        {R"({"node-conf": {"nodeid": "1"}, "address-conf": []})", "Missing route-conf section"},
        {R"({"node-conf": {"nodeid": "1"}, "route-conf": [{"node-id": "1"}]})",
         "Missing address-conf section"},
        {R"({"node-conf": {"nodeid": "1"}, "route-conf": [{"node-id": "1"}],
             "websocket-conf": {"websocket-nodes": []}})",
         ""},
        {config(R"("nodeid": "3")"), "Missing route-conf entry of the local node 3"},
        {R"({"node-conf": "x"})", "Invalid node-conf section: not an object"},
        {R"({"node-conf": {"nodeid": "1"}, "route-conf": {"node-id": "1"}})",
         "Invalid route-conf section: not an array"},
        {config(R"("nodeid": "1")", R"({"node-id": "1"}, 7)"),
         "Invalid route-conf entry 1: not an object"},
        {config(R"("nodeid": "1")", R"({"node-id": "1"})", "{}", R"(, "subnet-conf": {})"),
         "Invalid subnet-conf section: not an array"},
        {config(R"("nodeid": "1")", R"({"node-id": "1"})", "{}", R"(, "ip-filter-conf": ["x"])"),
         "Invalid ip-filter-conf entry 0: not an object"},
        {config(R"("nodeid": "1")", R"({"node-id": "1"})", "{}", R"(, "websocket-conf": [])"),
         "Invalid websocket-conf section: not an object"},
        {config(R"("nodeid": "1")", R"({"node-id": "1"})", "{}",
                R"(, "websocket-conf": {"websocket-nodes": {}})"),
         "Invalid websocket-nodes section: not an array"},
    };
    // The configuration text serves as the trace, so a failure names the row by its content.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        // The check reports on stdout, unlike the reader, whose warnings are captured from stderr.
        // The capture has to end before the expectations, otherwise their own failure output would
        // be swallowed.
        testing::internal::CaptureStdout();
        const int rc = validate_json(tc.text.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        if (tc.message[0] == '\0') {
            EXPECT_EQ(rc, 0) << out;
            // Silence is part of passing: a return of 0 together with a printed message would be a
            // failure.
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(rc, -1);
            // Only a part of the output is compared. Rows such as "Invalid public key = " can
            // therefore leave out the long value that follows.
            EXPECT_NE(out.find(tc.message), std::string::npos) << out;
        }
    }
}

// The public key message quotes the value it refuses; the private key message must not. The text
// here is all hex digits but far shorter than the 128 characters accepted in the table, so it
// reaches the refusal where a value could be quoted.
TEST(Validate, PrivateKeyIsNeverPrinted) {
    const std::string secret = "deadbeefcafe";
    testing::internal::CaptureStdout();
    // The refusal is checked first. If the text were accepted, nothing would be printed and the
    // search below would pass without proving anything.
    EXPECT_EQ(
        validate_json(config(R"("nodeid": "1", "channel-private-key": ")" + secret + "\"").c_str()),
        -1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The whole output is searched, not just the key's own message, so no other line may contain
    // the value either.
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
}

// A null pointer is answered like the empty text in the table: -1 and "Invalid JSON string", with
// no attempt to read it.
TEST(Validate, NullTextIsRefused) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(validate_json(nullptr), -1);
    // Fetching the captured text also ends the capture, so it can be done only once for each
    // start.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid JSON string"),
              std::string::npos);
}

}  // namespace
