// The local cloud stand-in over real TLS on a free loopback port: its paths, its state across
// requests (registration, pull, second factor), and the program's files and shutdown.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../localcloud/local_cloud.h"
#include "netns.h"
#include "temp_dir.h"
#include "tiny_process/process.h"

using zelvor::localcloud::LocalCloud;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Drives a LocalCloud over HTTPS on the loopback and checks its answers, the state it keeps
// between requests and the program built around it. The LocalCloudTest fixture serves the cloud on
// a TLS port and its identity provider on a plain one, each from its own thread. Requests pass
// through Call and come back as a Reply, while codes sent by mail or SMS and changed credentials
// arrive through callbacks, in members that mailMutex guards. Steps within a test build on each
// other: a code is sent before it is checked, and a sign-in yields the token that later calls
// carry.
json ReadJson(const std::string &path) {
    std::ifstream in(path);
    // A missing or malformed file gives a discarded value, not an exception, so a caller learns of
    // it only by testing the value's type.
    return json::parse(in, nullptr, false);
}

// CA and server certificate made by the same script the set-up uses.
void MakeTls(const std::string &dir) {
    // ASSERT_EQ works here because the function returns void. It leaves only this helper, not the
    // calling test.
    ASSERT_EQ(zelvor::test::run_command({ZELVOR_SOURCE_DIR "/scripts/lib/make_cloud_tls.sh", dir}),
              0);
}

// With status 0 as the default, a failed handshake can be compared like any HTTP status. The body
// is null without an answer and a discarded value where the answer is not JSON.
struct Reply {
    int status = 0;  // 0: no answer (transport or TLS failure)
    json body;
};

// Makes a new client for each request, so whatever carries over from one call to the next is the
// cloud's own state. An empty token sends no Authorization header at all, and the body is ignored
// for GET.
Reply Call(int port, const std::string &ca, const std::string &method, const std::string &path,
           const json &body = json::object(), const std::string &token = "") {
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(ca.c_str());
    // With verification on, a server whose certificate the given CA did not sign yields no result,
    // and so status 0.
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(5);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    httplib::Result result =
        method == "GET" ? client.Get(path.c_str(), headers)
                        : client.Post(path.c_str(), headers, body.dump(), "application/json");
    if (!result) return {};
    return {result->status, json::parse(result->body, nullptr, false)};
}

// Each test gets its own folder, cloud and pair of servers, so registrations, tokens and codes do
// not pass from one test to the next.
class LocalCloudTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeTls(dir.path());
        ca = dir.file("ca.pem");
        // The callback stands in for mail and SMS delivery. It runs while the server handles a
        // request, hence the lock, and a second code to the same recipient replaces the first.
        cloud =
            std::make_unique<LocalCloud>(ReadJson(ZELVOR_SOURCE_DIR "/tools/localcloud/demo.json"),
                                         [this](const std::string &to, const std::string &code) {
                                             std::lock_guard<std::mutex> guard(mailMutex);
                                             mail[to] = code;
                                         });
        server = std::make_unique<httplib::SSLServer>(dir.file("server.pem").c_str(),
                                                      dir.file("server.key").c_str());
        ASSERT_TRUE(server->is_valid());
        cloud->Mount(*server);
        // Binding here, before the thread starts, makes the port known to the test at once; the
        // thread then only accepts connections.
        port = server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        listener = std::thread([this] { server->listen_after_bind(); });
        // Waits for the listener in at most 12000 rounds of 5 ms, which is one minute. After that
        // the test goes on and its first call shows the failure.
        for (int i = 0; i < 12000 && !server->is_running(); ++i) std::this_thread::sleep_for(5ms);
        idp = std::make_unique<httplib::Server>();
        idpPort = idp->bind_to_any_port("127.0.0.1");
        ASSERT_GT(idpPort, 0);
        // The provider's own address goes into the authorization URLs, so its port must be bound
        // before this call.
        cloud->MountIdentityProvider(*idp, "http://127.0.0.1:" + std::to_string(idpPort));
        idpListener = std::thread([this] { idp->listen_after_bind(); });
        for (int i = 0; i < 12000 && !idp->is_running(); ++i) std::this_thread::sleep_for(5ms);
        for (const json &entry : cloud->Credentials())
            passwords[entry["email"].get<std::string>()] = entry["password"].get<std::string>();
        cloud->SetCredentialsListener([this](const json &credentials) {
            std::lock_guard<std::mutex> guard(mailMutex);
            credentialsSeen = credentials;
        });
    }
    // Runs even where a fatal failure ended SetUp half-way, which is why the pointers and threads
    // are tested first. Each server is stopped before its thread is joined, as join would
    // otherwise wait forever, and the cloud outlives both because the handlers use it.
    void TearDown() override {
        if (server) server->stop();
        if (listener.joinable()) listener.join();
        if (idp) idp->stop();
        if (idpListener.joinable()) idpListener.join();
    }

    Reply call(const std::string &method, const std::string &path,
               const json &body = json::object(), const std::string &token = "") {
        return Call(port, ca, method, path, body, token);
    }
    // Signs in and answers the user record.
    json signIn(const std::string &email) {
        // An unknown e-mail gets an empty password from the map, so it fails in the checks below
        // instead of throwing. A user with a second factor fails here as well, since the answer is
        // then not "success".
        Reply reply = call("POST", "/v1/accounts/users/login",
                           {{"email", email}, {"password", passwords[email]}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.value("message", ""), "success") << reply.body;
        return reply.body.value("data", json::object());
    }
    // Registers one key for the device on net-demo. The other public keys are derived from `key`,
    // so "aa01" also sends "aa01c" and "aa01d". The whole answer is returned, with the new members
    // under "data".
    json registerKey(const json &user, const std::string &device, const std::string &key) {
        json body = {{"userId", user["userId"]},
                     {"deviceId", device},
                     {"keys", json::array({{{"networkId", "net-demo"},
                                            {"channelPublicKey", key},
                                            {"ckcPublicKey", key + "c"},
                                            {"pqcSignPublicKey", key + "d"},
                                            {"pqcDsAlgoType", "ml-dsa-44"}}})}};
        Reply reply =
            call("POST", "/v1/users/" + user["userId"].get<std::string>() + "/network-members",
                 body, user["token"]);
        EXPECT_EQ(reply.body.value("message", ""), "success") << reply.body;
        return reply.body;
    }
    // Works only for users of acc-demo. Where the answer has no "data", the lookup yields null,
    // the loop runs zero times, and the failure below is recorded with an empty object as the
    // result.
    json demoNetwork(const json &user) {
        Reply reply = call(
            "POST",
            "/v1/accounts/acc-demo/users/" + user["userId"].get<std::string>() + "/network-conf",
            json::object(), user["token"]);
        for (const json &network : reply.body["data"]["networkConf"])
            if (network["networkId"] == "net-demo") return network;
        ADD_FAILURE() << "no net-demo in " << reply.body;
        return json::object();
    }
    // Returns a copy made under the lock. The key is whatever the code was sent to, an e-mail
    // address or a phone number; with nothing sent the result is an empty string.
    std::string mailFor(const std::string &to) {
        std::lock_guard<std::mutex> guard(mailMutex);
        return mail[to];
    }

    TempDir dir;
    std::string ca;
    std::unique_ptr<LocalCloud> cloud;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
    int port = 0;
    std::unique_ptr<httplib::Server> idp;  // the identity provider's pages, plain HTTP
    std::thread idpListener;
    int idpPort = 0;
    // By e-mail, as read from this cloud in SetUp. It does not follow later changes: a test that
    // creates a user or resets a password must write the new one here before signIn.
    std::map<std::string, std::string> passwords;
    // Guards mail and credentialsSeen, which the server's threads write and the test's thread
    // reads.
    std::mutex mailMutex;
    std::map<std::string, std::string> mail;
    json credentialsSeen;  // the last credentials handed to the listener; under mailMutex
};

// Signs in two users, sends a table of requests with their tokens, then follows one token through
// an account switch and a sign-out. The sign-out comes last because it ends the token the earlier
// steps share.
TEST_F(LocalCloudTest, PathsAnswerWithTheEnvelopeOrTheRightRefusal) {
    const json alice = signIn("alice@demo.test");
    const std::string token = alice["token"];
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(alice["accountId"], "acc-demo");
    EXPECT_TRUE(alice["createdTime"].is_number_integer());
    // The second account is the one the switch further down goes to.
    EXPECT_EQ(alice["accounts"].size(), 2u);
    const json bob = signIn("bob@demo.test");

    struct Case {
        const char *name;
        const char *method;
        std::string path;
        json body;
        std::string token;
        int status;
        std::string message;
    };
    const std::string a = "/v1/accounts/acc-demo/users/u-alice";
    // HTTP statuses report access and routing: 401 without a usable token, 403 for a live token on
    // what is not its user's, 404 for an unknown path. A bad field or password comes with 200 and
    // a message. The rows run in order on one cloud, so "settings before any save" must stay ahead
    // of "settings save".
    const Case cases[] = {
        {"list", "POST", a + "/network-conf", json::object(), token, 200, "success"},
        {"list without token", "POST", a + "/network-conf", json::object(), "", 401,
         "Unauthorized"},
        {"list with another user's token", "POST", a + "/network-conf", json::object(),
         bob["token"], 403, "Forbidden"},
        {"list of a foreign account", "POST", "/v1/accounts/acc-nope/users/u-alice/network-conf",
         json::object(), token, 403, "Forbidden"},
        {"accounts", "GET", "/v1/users/u-alice/accounts", json(), token, 200, "success"},
        {"settings before any save", "GET", "/v1/users/u-alice/settings", json(), token, 200,
         "No settings"},
        {"settings save",
         "POST",
         "/v1/users/u-alice/settings",
         {{"userId", "u-alice"}, {"startUIAtLogin", false}},
         token,
         200,
         "success"},
        {"network settings",
         "POST",
         "/v1/users/u-alice/networks/net-demo/settings",
         {{"alias", "x"}},
         token,
         200,
         "success"},
        {"device report",
         "POST",
         "/v1/devices",
         {{"deviceInfo", {{"deviceId", "d1"}}}, {"status", 2}},
         token,
         200,
         "success"},
        {"device report without id",
         "POST",
         "/v1/devices",
         {{"status", 2}},
         token,
         200,
         "Field cannot be empty: deviceId"},
        {"heartbeat",
         "POST",
         "/v1/accounts/acc-demo/heartbeats",
         {{"localNodes", json::array()}},
         token,
         200,
         "success"},
        {"node map",
         "POST",
         "/v1/accounts/acc-demo/networks/net-demo/node-maps",
         {{"localNode", {{"nodeId", "1"}}}},
         token,
         200,
         "success"},
        {"switch to a foreign account",
         "POST",
         a + "/switch-account",
         {{"switchToAccountId", "acc-nope"}},
         token,
         200,
         "Incorrect AccountId"},
        {"wrong password",
         "POST",
         "/v1/accounts/users/login",
         {{"email", "alice@demo.test"}, {"password", "not-it"}},
         "",
         200,
         "Incorrect email or password"},
        {"unknown user",
         "POST",
         "/v1/accounts/users/login",
         {{"email", "nobody@demo.test"}, {"password", ""}},
         "",
         200,
         "Incorrect email or password"},
        {"unknown path", "POST", "/v1/nothing/here", json::object(), token, 404, "Not found"},
        {"no version", "POST", "/accounts/users/login", json::object(), "", 404, "Not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = call(c.method, c.path, c.body, c.token);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body.value("message", ""), c.message) << reply.body;
        // The default of true makes a refusal without the field fail: for "Forbidden", true is
        // compared with false. "No settings" counts as not succeeded too, although its status is
        // 200.
        EXPECT_EQ(reply.body.value("succeeded", true), c.message == "success");
    }
    // The saved settings come back; the list holds the account's network only.
    EXPECT_EQ(
        call("GET", "/v1/users/u-alice/settings", json(), token).body["data"]["startUIAtLogin"],
        false);
    // alice has two accounts, but the list follows the account in the path, so one network comes
    // back.
    const json list = call("POST", a + "/network-conf", json::object(), token).body["data"];
    ASSERT_EQ(list["networkConf"].size(), 1u);
    EXPECT_EQ(list["networkConf"][0]["networkId"], "net-demo");
    EXPECT_FALSE(list["networkConf"][0]["indexConf"].empty());
    EXPECT_EQ(
        list["networkConf"][0]["parameterConf"]["networkParameterConf"]["netDiscoverInLanWorker"],
        "on");
    // Its nodes announce themselves as often as the document says, so a late joiner is found.
    EXPECT_EQ(list["networkConf"][0]["parameterConf"]["nodeParameterConf"]
                  ["nodeDiscoverInLanIntervalSec"],
              2);

    // After a switch the other account's network is listed, with index discovery.
    Reply switched = call("POST", a + "/switch-account", {{"switchToAccountId", "acc-lab"}}, token);
    // The token from the first sign-in goes on working for the new account; no second sign-in is
    // made.
    EXPECT_EQ(switched.body["data"]["accountId"], "acc-lab");
    const json lab =
        call("POST", "/v1/accounts/acc-lab/users/u-alice/network-conf", json::object(), token)
            .body["data"]["networkConf"];
    ASSERT_EQ(lab.size(), 1u);
    EXPECT_EQ(lab[0]["parameterConf"]["networkParameterConf"]["netDiscoverInLanWorker"], "off");
    // The key must be absent here, not merely zero or null.
    EXPECT_FALSE(
        lab[0]["parameterConf"]["nodeParameterConf"].contains("nodeDiscoverInLanIntervalSec"));

    // Sign-out ends the token; the device's report of that sign-out, which the program does
    // not wait for, may still come with it.
    EXPECT_EQ(call("POST", a + "/logout", json::object(), token).body["message"], "success");
    // The same request that opened the table with "success" is now refused.
    EXPECT_EQ(call("POST", a + "/network-conf", json::object(), token).status, 401);
    EXPECT_EQ(
        call("POST", "/v1/devices", {{"deviceInfo", {{"deviceId", "d1"}}}, {"status", 4}}, token)
            .body["message"],
        "success");
    // A token that was never issued gets 401, so the leniency for late reports covers only tokens
    // that were once good.
    EXPECT_EQ(call("POST", "/v1/devices", {{"deviceInfo", {{"deviceId", "d1"}}}, {"status", 4}},
                   "never-issued")
                  .status,
              401);
    // Strict, the ended token carries nothing, the report included; a live token still does.
    cloud->SetStrictDeviceReports(true);
    EXPECT_EQ(
        call("POST", "/v1/devices", {{"deviceInfo", {{"deviceId", "d1"}}}, {"status", 4}}, token)
            .status,
        401);
    // Needs a new sign-in because the earlier token has ended. It shows that strict mode refuses
    // the ended token and not the report itself.
    const std::string live = signIn("alice@demo.test")["token"];
    EXPECT_EQ(
        call("POST", "/v1/devices", {{"deviceInfo", {{"deviceId", "d1"}}}, {"status", 2}}, live)
            .body["message"],
        "success");
}

// Two users register one device each on the same network, and each must then read both. The member
// list is checked to be empty first, so the later counts hold only what this test added.
TEST_F(LocalCloudTest, MachinesThatRegisterSeeEachOthersKeys) {
    const json alice = signIn("alice@demo.test");
    const json bob = signIn("bob@demo.test");
    EXPECT_TRUE(demoNetwork(alice)["memberConf"].empty());

    const json first = registerKey(alice, "device-1", "aa01");
    const json second = registerKey(bob, "device-2", "bb02");
    ASSERT_EQ(first["data"].size(), 1u);
    const json m1 = first["data"][0];
    const json m2 = second["data"][0];
    // What the daemon's registration check requires of every returned member.
    for (const char *key : {"networkId", "userId", "nodeId", "ipv4", "ipv4Netmask",
                            "channelPublicKey", "ckcPublicKey"})
        EXPECT_FALSE(m1.value(key, "").empty()) << key;
    // The loop above wants filled text fields; these two must be JSON integers, so "24" in quotes
    // would fail.
    EXPECT_TRUE(m1["port"].is_number_integer());
    EXPECT_TRUE(m1["ipv6PrefixLen"].is_number_integer());
    // Both are members of one network, so a shared node ID or address would make them impossible
    // to tell apart.
    EXPECT_NE(m1["nodeId"], m2["nodeId"]);
    EXPECT_NE(m1["ipv4"], m2["ipv4"]);
    EXPECT_NE(m1["ipv6"], m2["ipv6"]);

    // Each sees both members with the keys the other sent.
    for (const json &user : std::vector<json>{alice, bob}) {
        // Keyed by device ID, so the order of the members does not matter here. Two members for
        // one device would collapse into one entry, which is why the size is checked separately
        // below.
        std::map<std::string, std::string> keys;
        const json network = demoNetwork(user);
        for (const json &member : network["memberConf"])
            keys[member["deviceId"].get<std::string>()] = member["channelPublicKey"];
        EXPECT_EQ(keys,
                  (std::map<std::string, std::string>{{"device-1", "aa01"}, {"device-2", "bb02"}}));
    }

    // A device that registers again gets new keys on its member, not a second member.
    const json again = registerKey(alice, "device-1", "cc03");
    EXPECT_EQ(again["data"][0]["nodeId"], m1["nodeId"]);
    EXPECT_EQ(again["data"][0]["ipv4"], m1["ipv4"]);
    const json members = demoNetwork(bob)["memberConf"];
    ASSERT_EQ(members.size(), 2u);
    // device-1 registered first and keeps the first place after it registers again.
    EXPECT_EQ(members[0]["channelPublicKey"], "cc03");
}

// Checks that a registration is all or nothing. Four of the five bodies contain the good key, so a
// cloud that stored keys one at a time would leave a member behind for the last check to find.
TEST_F(LocalCloudTest, RegistrationIsRefusedWholeWhenAnyKeyIsBad) {
    const json alice = signIn("alice@demo.test");
    const json bob = signIn("bob@demo.test");
    const json good = {{"networkId", "net-demo"},
                       {"channelPublicKey", "aa"},
                       {"ckcPublicKey", "bb"},
                       {"pqcSignPublicKey", "cc"}};
    struct Case {
        const char *name;
        json body;
        std::string token;
        int status;
        std::string message;
    };
    // Each bad key is a copy of the good one with a single field changed, so the refusal can only
    // be due to that field.
    json notHex = good;
    notHex["channelPublicKey"] = "zz";
    json foreign = good;
    foreign["networkId"] = "net-lab";  // bob is no user of it
    const Case cases[] = {
        {"key not hexadecimal",
         {{"userId", "u-bob"}, {"deviceId", "d"}, {"keys", {good, notHex}}},
         bob["token"],
         200,
         "Field must be hexadecimal: channelPublicKey"},
        {"network the user is not in",
         {{"userId", "u-bob"}, {"deviceId", "d"}, {"keys", {good, foreign}}},
         bob["token"],
         200,
         "Network nonexist: net-lab"},
        {"no keys",
         {{"userId", "u-bob"}, {"deviceId", "d"}},
         bob["token"],
         200,
         "Array cannot be empty: keys"},
        {"no device",
         {{"userId", "u-bob"}, {"keys", {good}}},
         bob["token"],
         200,
         "Field cannot be empty: deviceId"},
        {"body names another user",
         {{"userId", "u-alice"}, {"deviceId", "d"}, {"keys", {good}}},
         bob["token"],
         403,
         "Forbidden"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The path names u-bob in every case. In the last one the body alone names u-alice, and
        // that mismatch gives 403 even though the token fits the path.
        Reply reply = call("POST", "/v1/users/u-bob/network-members", c.body, c.token);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body.value("message", ""), c.message);
    }
    // Read as alice, who is in the same network and would see any member left over from bob's
    // requests.
    EXPECT_TRUE(demoNetwork(alice)["memberConf"].empty());
}

// A client sends the member version it holds and learns whether its list is out of date. One
// version is taken with a single member, then sent twice: before and after a second device joins.
TEST_F(LocalCloudTest, PullFlagsMembersThatJoinedAfterTheHeldVersion) {
    const json alice = signIn("alice@demo.test");
    const json bob = signIn("bob@demo.test");
    registerKey(alice, "device-1", "aa01");
    // Versions are only compared for being equal or different; nothing here relies on their form
    // or order.
    const std::string held = demoNetwork(alice)["memberConfVersion"];
    const std::string pull = "/v1/accounts/acc-demo/users/u-alice/network-conf/pull";
    auto pulled = [&](const json &networks) {
        Reply reply =
            call("POST", pull, {{"userId", "u-alice"}, {"networks", networks}}, alice["token"]);
        EXPECT_EQ(reply.body.value("message", ""), "success") << reply.body;
        return reply.body["data"]["networkConf"];
    };
    // Not updated between the pulls, so the second one still reports the version from before bob's
    // device.
    const json current = json::array({{{"networkId", "net-demo"}, {"memberConfVersion", held}}});

    json now = pulled(current);
    ASSERT_EQ(now.size(), 1u);
    // An unchanged version gives a false flag, yet the member list is sent all the same, with its
    // one entry.
    EXPECT_EQ(now[0]["confUpdate"]["updateMemberConf"], false);
    EXPECT_EQ(now[0]["memberConf"].size(), 1u);

    registerKey(bob, "device-2", "bb02");
    now = pulled(current);
    ASSERT_EQ(now.size(), 1u);
    // The held version is now old, so the flag is true and both members are listed under a new
    // version.
    EXPECT_EQ(now[0]["confUpdate"]["updateMemberConf"], true);
    EXPECT_EQ(now[0]["memberConf"].size(), 2u);
    EXPECT_NE(now[0]["memberConfVersion"], held);

    // Only the networks asked for, and only those the user still sees, come back.
    EXPECT_TRUE(pulled(json::array()).empty());
    EXPECT_TRUE(pulled(json::array({{{"networkId", "net-lab"}}})).empty());
}

// carol's password alone gives a challenge with an access code. The mailed code must then be
// checked before the access code can be exchanged for a usable token.
TEST_F(LocalCloudTest, SecondFactorSignInCompletesOnlyAfterTheCode) {
    Reply first = call("POST", "/v1/accounts/users/login",
                       {{"email", "carol@demo.test"}, {"password", passwords["carol@demo.test"]}});
    EXPECT_EQ(first.body["succeeded"], false);
    EXPECT_EQ(first.body["message"], "Unfulfilled MFA authentication");
    const json challenge = first.body["data"];
    EXPECT_EQ(challenge["emailAuthEnabled"], true);
    const std::string accessCode = challenge["accessCode"];
    ASSERT_FALSE(accessCode.empty());
    // The half-made sign-in's token opens nothing.
    EXPECT_EQ(call("POST", "/v1/accounts/acc-demo/users/u-carol/network-conf", json::object(),
                   challenge["token"])
                  .status,
              401);
    const std::string byCode = "/v1/accounts/users/login-by-access-code";
    // The access code alone does not do while no mailed code has been checked.
    EXPECT_EQ(call("POST", byCode, {{"accessCode", accessCode}}).body["message"],
              "Verification codes required");

    // The type goes as a number here and as text in other tests; both forms must be accepted.
    EXPECT_EQ(call("POST", "/v1/email-verification-codes/send",
                   {{"email", "carol@demo.test"}, {"type", 1000}})
                  .body["message"],
              "success");
    const std::string code = mailFor("carol@demo.test");
    ASSERT_EQ(code.size(), 6u);
    // Picks a six-digit code that is sure to be wrong: "000000", or "111111" in the rare case that
    // the real one is "000000".
    const std::string wrong = code == "000000" ? "111111" : "000000";
    // A wrong try must not use up the real code, which is accepted right after it.
    EXPECT_EQ(call("POST", "/v1/email-verification-codes/check",
                   {{"email", "carol@demo.test"}, {"verificationCode", wrong}})
                  .body["message"],
              "Email code error");
    EXPECT_EQ(call("POST", "/v1/email-verification-codes/check",
                   {{"email", "carol@demo.test"}, {"verificationCode", code}})
                  .body["message"],
              "success");
    // A code is good once.
    EXPECT_EQ(call("POST", "/v1/email-verification-codes/check",
                   {{"email", "carol@demo.test"}, {"verificationCode", code}})
                  .body["message"],
              "Email code error");

    // A wrong access code must not end the waiting sign-in either, as the right one still works
    // next.
    EXPECT_EQ(call("POST", byCode, {{"accessCode", "other"}}).body["message"],
              "Incorrect accessCode");
    // The mailed code goes in again although another check of it was just refused. It counts here
    // because it passed its check once.
    Reply done = call("POST", byCode, {{"accessCode", accessCode}, {"emailAuthCode", code}});
    ASSERT_EQ(done.body["message"], "success") << done.body;
    EXPECT_EQ(done.body["data"]["emailAuthEnabled"], false);
    EXPECT_EQ(call("POST", "/v1/accounts/acc-demo/users/u-carol/network-conf", json::object(),
                   done.body["data"]["token"])
                  .body["message"],
              "success");
    // The access code served its one sign-in.
    EXPECT_EQ(call("POST", byCode, {{"accessCode", accessCode}}).body["message"],
              "Incorrect accessCode");
}

// What the desktop program's settings screens change, each step read back as a real cloud
// would answer it: the e-mail factor, an authenticator app, SMS codes, then switched off.
TEST_F(LocalCloudTest, SecondFactorsAreSetUpUsedAndSwitchedOff) {
    const json alice = signIn("alice@demo.test");
    const std::string token = alice["token"];
    const std::string u = "/v1/users/u-alice";
    auto settings = [&] { return call("GET", u + "/mfa-settings", json(), token).body; };
    // The whole object is compared, so a field too many fails as well as a wrong flag.
    EXPECT_EQ(settings()["data"], (json{{"emailAuthEnabled", false},
                                        {"appAuthEnabled", false},
                                        {"smsAuthEnabled", false},
                                        {"email", "alice@demo.test"}}));
    // A live token does not read another user's settings.
    EXPECT_EQ(call("GET", "/v1/users/u-bob/mfa-settings", json(), token).status, 403);

    // E-mail: on without a code; the next sign-in waits for one.
    EXPECT_EQ(call("POST", u + "/email-verification-codes/enable", json(), token).body["message"],
              "success");
    EXPECT_EQ(settings()["data"]["emailAuthEnabled"], true);
    // This sign-in is left unfinished; only its flag is of interest. The token from before the
    // factor was switched on stays good and carries the set-up steps below.
    Reply challenge =
        call("POST", "/v1/accounts/users/login",
             {{"email", "alice@demo.test"}, {"password", passwords["alice@demo.test"]}});
    EXPECT_EQ(challenge.body["data"]["emailAuthEnabled"], true);

    // Authenticator app, set up by the signed-in user: a QR code picture, then a current code.
    Reply generated = call("POST", "/v1/app-verification-codes/generate",
                           {{"email", "alice@demo.test"}, {"qrcodeWidth", "158"}}, token);
    ASSERT_EQ(generated.body["message"], "success") << generated.body;
    const json detail = generated.body["data"];
    const std::string secret = detail["secretKey"];
    const std::string png = detail["qrcodeURI"];
    EXPECT_EQ(png.rfind("iVBORw0KGgo", 0), 0u) << "not a Base64 PNG";
    EXPECT_FALSE(detail["backupCodes"].get<std::string>().empty());
    // Asking for another user's authenticator gives 401 here, where reading another user's
    // settings gives 403.
    EXPECT_EQ(
        call("POST", "/v1/app-verification-codes/generate", {{"email", "bob@demo.test"}}, token)
            .status,
        401);
    // Computed from the secret just handed out and the present time, as an authenticator app would
    // do it.
    const std::string now = LocalCloud::AuthenticatorCode(secret, std::time(nullptr));
    const std::string wrong = now == "000000" ? "111111" : "000000";
    const std::string enableApp = u + "/app-verification-codes/enable";
    // A wrong code must neither switch the factor on nor spend the authenticator ID, since the
    // same ID succeeds in the next request.
    EXPECT_EQ(
        call("POST", enableApp,
             {{"authenticatorId", detail["authenticatorId"]}, {"verificationCode", wrong}}, token)
            .body["message"],
        "App code error");
    EXPECT_EQ(
        call("POST", enableApp,
             {{"authenticatorId", detail["authenticatorId"]}, {"verificationCode", now}}, token)
            .body["message"],
        "success");
    EXPECT_EQ(settings()["data"]["appAuthEnabled"], true);
    bool listed = false;
    std::unique_lock<std::mutex> seen(mailMutex);
    // The listener must have been given the new secret with alice's entry, so that whoever reads
    // the credentials can compute her codes.
    for (const json &entry : credentialsSeen)
        if (entry["email"] == "alice@demo.test")
            listed = entry.value("authenticatorSecret", "") == secret;
    EXPECT_TRUE(listed) << credentialsSeen;
    // Must be released here: mailFor below takes the same mutex, and the callback needs it before
    // the cloud can answer a send. Holding it would leave both sides waiting.
    seen.unlock();

    // SMS, set up by the signed-in user with a code sent to the new number.
    const std::string phone = "+15550199";
    EXPECT_EQ(
        call("POST", "/v1/sms-verification-codes/send", {{"phoneNumber", phone}, {"type", 1001}})
            .body["message"],
        "success");
    // SMS codes pass through the same callback as mail, under the phone number.
    const std::string sms = mailFor(phone);
    EXPECT_EQ(call("POST", "/v1/sms-verification-codes/check",
                   {{"phoneNumber", phone}, {"verificationCode", sms}})
                  .body["message"],
              "success");
    // Takes the number and the code once more after the check above; the check alone does not
    // switch the factor on.
    EXPECT_EQ(call("POST", u + "/sms-verification-codes/enable",
                   {{"phoneNumber", phone}, {"verificationCode", sms}}, token)
                  .body["message"],
              "success");
    EXPECT_EQ(settings()["data"]["smsAuthEnabled"], true);

    // A sign-in with all three: the codes checked on their roads, the app's given at the end.
    challenge = call("POST", "/v1/accounts/users/login",
                     {{"email", "alice@demo.test"}, {"password", passwords["alice@demo.test"]}});
    const json data = challenge.body["data"];
    EXPECT_EQ(data["smsPhoneNumber"], phone);
    call("POST", "/v1/email-verification-codes/send",
         {{"email", "alice@demo.test"}, {"type", "1001"}});
    // Read before anything else is sent to this address, because only the latest code is kept for
    // a recipient.
    const std::string mail = mailFor("alice@demo.test");
    call("POST", "/v1/email-verification-codes/check",
         {{"email", "alice@demo.test"}, {"verificationCode", mail}});
    call("POST", "/v1/sms-verification-codes/send", {{"phoneNumber", phone}, {"type", 1001}});
    // A new code for this sign-in; it has replaced the one from the set-up in the map.
    const std::string sms2 = mailFor(phone);
    call("POST", "/v1/sms-verification-codes/check",
         {{"phoneNumber", phone}, {"verificationCode", sms2}});
    const std::string byCode = "/v1/accounts/users/login-by-access-code";
    // Two codes are right and one is wrong, which must leave the sign-in waiting. Then only the
    // app's code is replaced and the same access code completes it, so a failed try costs nothing.
    json codes = {{"accessCode", data["accessCode"]},
                  {"appAuthCode", wrong},
                  {"smsAuthCode", sms2},
                  {"emailAuthCode", mail}};
    EXPECT_EQ(call("POST", byCode, codes).body["message"], "Verification codes required");
    // Computed anew instead of reusing `now`, as the time step may have changed since the set-up.
    codes["appAuthCode"] = LocalCloud::AuthenticatorCode(secret, std::time(nullptr));
    Reply done = call("POST", byCode, codes);
    ASSERT_EQ(done.body["message"], "success") << done.body;
    const std::string fresh = done.body["data"]["token"];

    // Off again, one factor a request; the others' keys are null.
    for (const char *factor : {"disableEmailAuth", "disableSmsAuth", "disableAppAuth"}) {
        // Built anew in each round, so the factor switched off before is null again and a request
        // names just one.
        json body = {{"disableAppAuth", nullptr},
                     {"disableSmsAuth", nullptr},
                     {"disableEmailAuth", nullptr}};
        body[factor] = true;
        EXPECT_EQ(call("POST", u + "/disable-mfa", body, fresh).body["message"], "success");
    }
    // Read with the first token although the changes were made with the fresh one: the later
    // sign-in did not end the earlier.
    EXPECT_EQ(settings()["data"], (json{{"emailAuthEnabled", false},
                                        {"appAuthEnabled", false},
                                        {"smsAuthEnabled", false},
                                        {"email", "alice@demo.test"}}));
    // The password alone is enough again; with one factor left on, the message would ask for it.
    EXPECT_EQ(call("POST", "/v1/accounts/users/login",
                   {{"email", "alice@demo.test"}, {"password", passwords["alice@demo.test"]}})
                  .body["message"],
              "success");
}

// A sign-in that sets its factor up on the way: SMS and the authenticator app by access code.
TEST_F(LocalCloudTest, FactorsAreSetUpDuringASignInByItsAccessCode) {
    // carol's password gives only a challenge, and this test does not complete it until its last
    // request. None of the calls carries a token; the access code shows which sign-in a new factor
    // belongs to.
    Reply first = call("POST", "/v1/accounts/users/login",
                       {{"email", "carol@demo.test"}, {"password", passwords["carol@demo.test"]}});
    const std::string accessCode = first.body["data"]["accessCode"];
    call("POST", "/v1/email-verification-codes/send",
         {{"email", "carol@demo.test"}, {"type", "1001"}});
    const std::string mail = mailFor("carol@demo.test");
    ASSERT_EQ(call("POST", "/v1/email-verification-codes/check",
                   {{"email", "carol@demo.test"}, {"verificationCode", mail}})
                  .body["message"],
              "success");

    const std::string phone = "+15550177";
    call("POST", "/v1/sms-verification-codes/send", {{"phoneNumber", phone}, {"type", 1001}});
    const std::string sms = mailFor(phone);
    call("POST", "/v1/sms-verification-codes/check",
         {{"phoneNumber", phone}, {"verificationCode", sms}});
    // An access code that belongs to no sign-in is refused, and the checked SMS code stays usable
    // for the request after it.
    EXPECT_EQ(call("POST", "/v1/sms-verification-codes/enable",
                   {{"phoneNumber", phone}, {"verificationCode", sms}, {"accessCode", "other"}})
                  .body["message"],
              "Incorrect accessCode");
    EXPECT_EQ(call("POST", "/v1/sms-verification-codes/enable",
                   {{"phoneNumber", phone}, {"verificationCode", sms}, {"accessCode", accessCode}})
                  .body["message"],
              "success");

    // Sent without a token. The access code comes only with the enable request, which ties the
    // authenticator to the waiting sign-in.
    Reply generated =
        call("POST", "/v1/app-verification-codes/generate", {{"email", "carol@demo.test"}});
    ASSERT_EQ(generated.body["message"], "success") << generated.body;
    const std::string secret = generated.body["data"]["secretKey"];
    const std::string app = LocalCloud::AuthenticatorCode(secret, std::time(nullptr));
    EXPECT_EQ(call("POST", "/v1/app-verification-codes/enable",
                   {{"authenticatorId", generated.body["data"]["authenticatorId"]},
                    {"verificationCode", app},
                    {"accessCode", accessCode}})
                  .body["message"],
              "success");
    // Each code has served once already, the mailed one in its check and the other two in
    // switching their factor on. The sign-in still takes all three, and the app's code is the very
    // same string.
    Reply done = call("POST", "/v1/accounts/users/login-by-access-code",
                      {{"accessCode", accessCode},
                       {"appAuthCode", app},
                       {"smsAuthCode", sms},
                       {"emailAuthCode", mail}});
    ASSERT_EQ(done.body["message"], "success") << done.body;
    // The number given during the sign-in is now part of the user's record.
    EXPECT_EQ(done.body["data"]["phoneNumber"], phone);
}

// Sign-up and password reset, each only with a code sent for its purpose and checked.
TEST_F(LocalCloudTest, SignUpAndPasswordResetTakeTheirCheckedCode) {
    const std::string email = "dave@demo.test";
    const std::string signUp = "/v1/accounts/register";
    // Sends a code of the given type, picks it up from the callback and has it checked, so what it
    // returns is ready for use. Below, "1001" codes serve sign-up and "1002" codes serve the
    // reset.
    auto codeFor = [&](const std::string &to, const char *type) {
        call("POST", "/v1/email-verification-codes/send", {{"email", to}, {"type", type}});
        const std::string code = mailFor(to);
        EXPECT_EQ(call("POST", "/v1/email-verification-codes/check",
                       {{"email", to}, {"verificationCode", code}})
                      .body["message"],
                  "success");
        return code;
    };
    // This code is genuine and checked, but was sent for the other purpose, so sign-up must refuse
    // it.
    const std::string resetCode = codeFor(email, "1002");
    EXPECT_EQ(call("POST", signUp,
                   {{"email", email}, {"password", "Dave-pass-1"}, {"verificationCode", resetCode}})
                  .body["message"],
              "Email code error");
    const std::string code = codeFor(email, "1001");
    // A password that is too short must not use up the code: the next request creates the account
    // with the same one.
    EXPECT_EQ(
        call("POST", signUp, {{"email", email}, {"password", "short"}, {"verificationCode", code}})
            .body["message"],
        "Password too short");
    Reply created =
        call("POST", signUp,
             {{"email", email}, {"password", "Dave-pass-1"}, {"verificationCode", code}});
    ASSERT_EQ(created.body["message"], "success") << created.body;
    EXPECT_EQ(created.body["data"]["email"], email);
    EXPECT_EQ(created.body["data"]["accounts"].size(), 1u);
    // The repeated request is told that the e-mail is taken, not that its code is wrong.
    EXPECT_EQ(call("POST", signUp,
                   {{"email", email}, {"password", "Dave-pass-1"}, {"verificationCode", code}})
                  .body["message"],
              "Email already registered");
    bool listed = false;
    {
        // The block keeps the lock short: signIn and codeFor below need the callbacks, and those
        // wait for this mutex.
        std::lock_guard<std::mutex> guard(mailMutex);
        for (const json &entry : credentialsSeen) listed |= entry["email"] == email;
    }
    EXPECT_TRUE(listed) << "the credentials file is not rewritten";
    passwords[email] = "Dave-pass-1";
    // The token from this sign-in is kept for the end of the test, where the reset must have made
    // it useless.
    const json dave = signIn(email);
    // A new user has a team account of its own and no network in it.
    EXPECT_EQ(call("POST",
                   "/v1/accounts/" + dave["accountId"].get<std::string>() + "/users/" +
                       dave["userId"].get<std::string>() + "/network-conf",
                   json::object(), dave["token"])
                  .body["data"]["networkConf"],
              json::array());

    // Reset: a sign-up code does not do; the old password and its sign-ins end.
    const std::string reset = "/v1/accounts/users/reset-password";
    // Checked like any other code, so only its purpose can be the reason for the refusal.
    const std::string upCode = codeFor(email, "1001");
    EXPECT_EQ(call("POST", reset,
                   {{"email", email}, {"password", "Dave-pass-2"}, {"verificationCode", upCode}})
                  .body["message"],
              "Incorrect email or verification code");
    const std::string downCode = codeFor(email, "1002");
    EXPECT_EQ(call("POST", reset,
                   {{"email", email}, {"password", "Dave-pass-2"}, {"verificationCode", downCode}})
                  .body["message"],
              "success");
    EXPECT_EQ(
        call("POST", "/v1/accounts/users/login", {{"email", email}, {"password", "Dave-pass-1"}})
            .body["message"],
        "Incorrect email or password");
    // A token issued before the reset; it must end together with the old password.
    EXPECT_EQ(call("GET", "/v1/users/" + dave["userId"].get<std::string>() + "/accounts", json(),
                   dave["token"])
                  .status,
              401);
    passwords[email] = "Dave-pass-2";
    signIn(email);
}

TEST(LocalCloudAuthenticator, CodesFollowTheTimeBasedOneTimePasswordVectors) {
    // The SHA-1 key of the published vectors, "12345678901234567890", in base32.
    const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    // The time counts in steps of 30 seconds, so 59 lies in step 59 / 30 = 1 and 1111111109 in
    // step 37037036.
    EXPECT_EQ(LocalCloud::AuthenticatorCode(secret, 59), "287082");
    // The leading zero must stay, which is why a code is text of six digits and not a number.
    EXPECT_EQ(LocalCloud::AuthenticatorCode(secret, 1111111109), "081804");
    EXPECT_EQ(LocalCloud::AuthenticatorCode(secret, 1234567890), "005924");
    // A secret that is not base32 gives an empty code and no exception.
    EXPECT_EQ(LocalCloud::AuthenticatorCode("not base32!", 59), "");
}

// Single sign-on through the loopback identity provider: its page, the approval that returns
// the browser to the client's callback with a code, and the code taken once by sso-login or
// sso-register.
TEST_F(LocalCloudTest, SingleSignOnGoesThroughTheLoopbackIdentityProvider) {
    const std::string callback = "https://dashboard.test/client-callback";
    // Follows no redirects by default, so the 302 and its Location can be read here and the
    // callback's host is not contacted.
    httplib::Client browser("127.0.0.1", idpPort);
    // EMAIL: a flow begun by sso-init and approved at the provider: its code and state.
    auto approved = [&](const std::string &email) -> std::pair<std::string, std::string> {
        // Starts a new flow each time. The state returned here must come back unchanged in the
        // redirect, which ties the approval to this flow.
        Reply init = call("POST", "/v1/accounts/users/sso-init",
                          {{"provider", "google"}, {"callbackUrl", callback}});
        EXPECT_EQ(init.body["message"], "success") << init.body;
        const std::string url = init.body["data"]["authorizationUrl"];
        const std::string state = init.body["data"]["state"];
        const std::string base = "http://127.0.0.1:" + std::to_string(idpPort);
        EXPECT_EQ(url.rfind(base + "/sso/authorize?", 0), 0u) << url;
        // The client already holds host and port, so only the path and query of the URL are
        // requested.
        httplib::Result page = browser.Get(url.substr(base.size()).c_str());
        EXPECT_TRUE(page && page->status == 200 &&
                    page->body.find("alice@demo.test") != std::string::npos);
        httplib::Result back = browser.Get(("/sso/approve?state=" + state +
                                            "&email=" + email.substr(0, email.find('@')) + "%40" +
                                            email.substr(email.find('@') + 1))
                                               .c_str());
        // ASSERT cannot be used in a function that returns a value, so the failure is added by
        // hand and the empty pair makes the caller's next check fail.
        if (!back || back->status != 302) {
            ADD_FAILURE() << "no redirect for " << email;
            return {};
        }
        const std::string location = back->get_header_value("Location");
        EXPECT_EQ(location.rfind(callback + "?code=", 0), 0u) << location;
        // In "...?code=X&state=Y" the 5 skips "code=" and the 7 below skips "&state=". The code
        // ends at the next "&", which is why its place ahead of the state matters.
        const size_t at = location.find("code=") + 5;
        EXPECT_EQ(location.substr(location.find("&state=") + 7), state);
        return {location.substr(at, location.find('&', at) - at), state};
    };
    const std::string login = "/v1/accounts/users/sso-login";

    auto [code, state] = approved("alice@demo.test");
    // A wrong code does not end the flow: the right one is accepted with the same state straight
    // after.
    EXPECT_EQ(call("POST", login, {{"code", "not-it"}, {"state", state}}).body["message"],
              "Incorrect code or state");
    Reply alice = call("POST", login, {{"code", code}, {"state", state}});
    ASSERT_EQ(alice.body["message"], "success") << alice.body;
    EXPECT_EQ(alice.body["data"]["userId"], "u-alice");
    EXPECT_EQ(call("GET", "/v1/users/u-alice/accounts", json(), alice.body["data"]["token"])
                  .body["message"],
              "success");
    // The pair has had its one sign-in, so sending it again is answered like a wrong code.
    EXPECT_EQ(call("POST", login, {{"code", code}, {"state", state}}).body["message"],
              "Incorrect code or state");

    // A second factor still applies; an unknown e-mail signs up only through sso-register.
    auto [carolCode, carolState] = approved("carol@demo.test");
    // The provider's approval takes the place of the password only; carol still has to bring her
    // second factor.
    EXPECT_EQ(call("POST", login, {{"code", carolCode}, {"state", carolState}}).body["message"],
              "Unfulfilled MFA authentication");
    auto [newCode, newState] = approved("erin@idp.test");
    EXPECT_EQ(call("POST", login, {{"code", newCode}, {"state", newState}}).body["message"],
              "No account for erin@idp.test: sign up first");
    // Begins another flow instead of reusing the pair that the sign-in was refused with; tie
    // writes into the two strings bound above.
    std::tie(newCode, newState) = approved("erin@idp.test");
    Reply erin = call("POST", "/v1/accounts/sso-register",
                      {{"code", newCode}, {"state", newState}, {"sourceType", 1}});
    ASSERT_EQ(erin.body["message"], "success") << erin.body;
    EXPECT_EQ(erin.body["data"]["email"], "erin@idp.test");
    // An address that would run a script is refused at the start of the flow, before there is any
    // redirect to it.
    EXPECT_EQ(call("POST", "/v1/accounts/users/sso-init",
                   {{"provider", "google"}, {"callbackUrl", "javascript:alert(1)"}})
                  .body["message"],
              "Incorrect callbackUrl");
}

TEST_F(LocalCloudTest, ClientsWithoutTheCaRefuseTheServer) {
    TempDir other;
    MakeTls(other.path());
    // The two requests differ only in the CA. With the other authority no answer arrives, hence 0.
    // With the right one the request gets through and is refused with 401 for its missing token,
    // which shows that the first failed in TLS.
    EXPECT_EQ(Call(port, other.file("ca.pem"), "POST", "/v1/devices").status, 0);
    EXPECT_EQ(Call(port, ca, "POST", "/v1/devices").status, 401);
}

// Each case spoils one thing in a copy of the demo document. The untouched document is loaded at
// the end without an exception, so a refusal comes from the edit and not from the demo itself.
TEST(LocalCloudDocument, RefusesDocumentsItCannotServe) {
    const json demo = ReadJson(ZELVOR_SOURCE_DIR "/tools/localcloud/demo.json");
    ASSERT_TRUE(demo.is_object());
    struct Case {
        const char *name;
        std::function<void(json &)> edit;
    };
    const Case cases[] = {
        {"not an object", [](json &d) { d = json::array(); }},
        {"user without e-mail", [](json &d) { d["users"][0].erase("email"); }},
        {"same e-mail twice", [](json &d) { d["users"][1]["email"] = d["users"][0]["email"]; }},
        {"unknown account", [](json &d) { d["users"][0]["accounts"] = {"acc-x"}; }},
        {"SMS codes without phone",
         [](json &d) {
             // The two edits belong together: the factor is switched on and the number it would
             // need is removed.
             d["users"][0]["mfa"]["sms"] = true;
             d["users"][0].erase("phoneNumber");
         }},
        {"discovery mode", [](json &d) { d["networks"][0]["discovery"]["mode"] = "magic"; }},
        {"no index nodes",
         [](json &d) { d["networks"][0]["discovery"]["indexConf"] = json::array(); }},
        {"no addresses", [](json &d) { d["networks"][0].erase("addresses"); }},
        {"announcement interval of zero",
         [](json &d) { d["networks"][0]["discovery"]["announceEverySec"] = 0; }},
        {"announcement interval beyond 16 bits",
         [](json &d) { d["networks"][0]["discovery"]["announceEverySec"] = 65536; }},
        {"announcement interval as text",
         [](json &d) { d["networks"][0]["discovery"]["announceEverySec"] = "2"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json edited = demo;
        c.edit(edited);
        // The constructor itself must throw, before anything is served, and exactly this type:
        // another exception fails the check.
        EXPECT_THROW(LocalCloud cloud(edited), std::invalid_argument);
    }
    // Users without a password in the document get distinct random ones.
    LocalCloud cloud(demo);
    std::set<std::string> passwords;
    for (const json &entry : cloud.Credentials()) {
        EXPECT_GE(entry["password"].get<std::string>().size(), 16u);
        passwords.insert(entry["password"]);
    }
    // Equal passwords would collapse in the set, so its size matches the number of users only
    // where all of them differ.
    EXPECT_EQ(passwords.size(), demo["users"].size());
}

// Starts the built program as a child process and learns its port and passwords from the files it
// writes. It then signs in once, ends the program with SIGTERM and reads its log.
TEST(LocalCloudProgram, ServesFromItsOwnDirectoryAndStopsOnTerm) {
    TempDir dir;
    MakeTls(dir.path());
    // Not created here, so the program has to make the folder before it writes its files.
    const std::string work = dir.file("cloud");
    std::string output;
    std::mutex outputMutex;
    // Serves both output streams, so `output` holds them together. It runs on a thread of the
    // process library, hence the lock.
    auto reader = [&](const char *bytes, size_t n) {
        std::lock_guard<std::mutex> guard(outputMutex);
        output.append(bytes, n);
    };
    TinyProcessLib::Process cloud(
        {ZELVOR_LOCAL_CLOUD_BIN, "--demo", ZELVOR_SOURCE_DIR "/tools/localcloud/demo.json",
         "--cert", dir.file("server.pem"), "--key", dir.file("server.key"), "--port", "0", "--dir",
         work},
        "", reader, reader);
    int port = 0;
    // Looks up to 500 times, 10 ms apart, about five seconds in all. A file that is not there yet
    // or still empty leaves the port at 0 and the loop tries again.
    for (int i = 0; i < 500 && port == 0; ++i) {
        std::ifstream in(work + "/port");
        if (!(in >> port)) port = 0;
        if (port == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(port, 0) << output;

    // Read without a wait of its own, so the program must have written it by the time the port
    // file holds a number.
    const json credentials = ReadJson(work + "/credentials.json");
    ASSERT_TRUE(credentials.is_array());
    struct stat st {};
    ASSERT_EQ(::stat((work + "/credentials.json").c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the file, because it
    // holds passwords in the clear.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Takes its password from the file, which shows that the file matches the running cloud. It
    // also leaves the log line looked for below.
    Reply reply =
        Call(port, dir.file("ca.pem"), "POST", "/v1/accounts/users/login",
             {{"email", credentials[0]["email"]}, {"password", credentials[0]["password"]}});
    EXPECT_EQ(reply.body.value("message", ""), "success");

    cloud.signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(cloud.wait_for(10s, status));
    // A zero status means that the program handled the signal and ended by itself instead of being
    // killed by it.
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(std::filesystem::exists(work + "/zelvord.conf"));
    std::lock_guard<std::mutex> guard(outputMutex);
    EXPECT_NE(output.find("/v1/accounts/users/login -> 200"), std::string::npos) << output;
    // No secret reaches the log.
    EXPECT_EQ(output.find(credentials[0]["password"].get<std::string>()), std::string::npos);
}

}  // namespace
