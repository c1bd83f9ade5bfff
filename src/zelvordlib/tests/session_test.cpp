// The per-user session data, the session's rules for users and connections, and the network
// holder on recording engine calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "log.h"
#include "network_holder.h"
#include "session.h"
#include "session_data.h"
#include "session_fixtures.h"

namespace zelvor {
namespace {

using nlohmann::json;

// This stays the raw JSON array because the tests hand it to the ResetNetworks overload that
// parses an answer. Its first entry carries the same network id as SampleNetwork(0), which the
// refresh test relies on.
json SampleNetworks() {
    return test::SampleResponse()["data"]["networkConf"];
}

// Session is reached through static calls, so its users and connections outlive a test. Clearing
// on both sides keeps one test's users from being counted by the next.
class SessionTest : public testing::Test {
  protected:
    void SetUp() override { Session::ClearSessionData(); }
    void TearDown() override { Session::ClearSessionData(); }

    // Values follow from the id: "u1" gets account "acc-u1" and token "tok-u1". DoLogin makes the
    // user current and AddLoginUser puts them among the signed-in users, and the tests read both.
    // The last call decides who is current, so tests that want u1 current sign u2 in first.
    static User SignIn(const std::string &userId, const std::string &email) {
        User user;
        user.userId = userId;
        user.email = email;
        user.accountId = "acc-" + userId;
        user.token = "tok-" + userId;
        Session::DoLogin(json{{"data", user}});
        Session::AddLoginUser(user);
        return user;
    }
    // Writes a running connection straight into the session, without starting anything in the
    // engine. The user need not be signed in. The account and token are "acc" and "tok", unlike
    // the ones SignIn gives, so a test can tell which of the two was read.
    static std::shared_ptr<Network> Connect(const std::string &userId, size_t index,
                                            int64_t vynid) {
        auto network = test::SampleNetwork(index);
        Session::SetConnectedVynid(userId, network->networkId, vynid);
        Session::SetConnectedNetwork(userId, network, test::SampleKeys(*network, 0));
        Session::SetAccountToken(userId, "acc", "tok");
        return network;
    }

    // Its counters and results are static members, and tests expect exact counts such as two
    // stops, so each test holds an engine of its own for its whole length.
    test::FakeEngine engine_;
};

TEST_F(SessionTest, ListRefreshKeepsTheStateOfConnectedNetworks) {
    SessionData data;
    auto connected = test::SampleNetwork(0);
    connected->pullIndexConfVersion = "pulled";
    connected->ownNode.nodeId = "own";
    connected->dnsConfItems.resize(2);
    data.SetConnectedVynid(connected->networkId, 3);
    // The keys are empty on purpose: the test counts on ownNode keeping the "own" set by hand
    // above.
    data.SetConnectedNetwork(connected, NodeKeys());
    data.ResetNetworks(SampleNetworks());
    const auto list = data.GetNetworks();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->pullIndexConfVersion, "pulled");
    // This version was not altered by hand, so it is expected to equal the sample's own forward
    // version. Only the altered "pulled" proves that a value was carried over from the old object.
    EXPECT_EQ(list[0]->pullForwardConfVersion, list[0]->forwardConfVersion);
    EXPECT_EQ(list[0]->ownNode.nodeId, "own");
    EXPECT_EQ(list[0]->dnsConfItems.size(), 2u);
    // Compares pointers: after a refresh the map of connected networks must share the object in
    // the list. With two objects, a change made through one would not be seen through the other.
    EXPECT_EQ(data.GetConnectedNetworksMap().at(connected->networkId), list[0]);

    // An answer without the connected network: gone from the list, still connected.
    data.ResetNetworks(json::array({SampleNetworks()[1]}));
    EXPECT_EQ(data.GetNetworks().size(), 1u);
    EXPECT_EQ(data.GetConnectedNetworks().size(), 1u);
    EXPECT_EQ(data.GetConnectedVynid(connected->networkId), 3);
    // A null answer counts as no networks and empties the list, while JSON of a wrong type throws.
    data.ResetNetworks(json());
    EXPECT_TRUE(data.GetNetworks().empty());
    EXPECT_THROW(data.ResetNetworks(json("text")), json::type_error);
}

TEST_F(SessionTest, VynidsAccountAndTokenFollowTheConnections) {
    SessionData data;
    data.SetAccountId("acc");
    data.SetToken("tok");
    auto a = test::SampleNetwork(0), b = test::SampleNetwork(1);
    // Network a gets instance 0, which is a valid id. Code that took 0 for "not connected" would
    // fail the checks below.
    for (auto [network, vynid] : {std::pair{a, int64_t{0}}, std::pair{b, int64_t{5}}}) {
        data.SetConnectedVynid(network->networkId, vynid);
        data.SetConnectedNetwork(network, test::SampleKeys(*network, 0));
    }
    EXPECT_EQ(a->ownNode.nodeId, a->memberConf[0].nodeId);
    EXPECT_EQ(data.GetNetworkId(5), b->networkId);
    EXPECT_EQ(data.GetNetworkId(9), "");
    // The vyn id is read from the start of the text; no digits names no instance.
    struct Case {
        const char *text;
        bool connected;
    };
    // "  5abc" reads as 5, the id of b, and "+0" as 0, the id of a. The texts without digits must
    // not turn into 0, as that would match a. "6" is a proper number that no connection uses.
    for (const Case &c : {Case{"5", true}, Case{"  5abc", true}, Case{"+0", true}, Case{"", false},
                          Case{"abc", false}, Case{"-", false}, Case{"6", false}}) {
        EXPECT_EQ(data.IsConnected(c.text), c.connected) << '"' << c.text << '"';
    }
    // Only the id changes, to the marker -7788. The record of the network stays, so removing
    // instance 5 does not remove the last connection.
    data.SetConnectedVynid(a->networkId, SessionData::GetUnExistsVynid());
    EXPECT_EQ(data.GetConnectedVynid(a->networkId), -7788);
    data.RemoveConnectedVynid(5);
    EXPECT_EQ(data.GetToken(), "tok");  // a's record is still connected
    // The record needs a real id again before it can be removed by that id. Once it goes no
    // connection is left, and the account and token are cleared with it.
    data.SetConnectedVynid(a->networkId, 0);
    data.RemoveConnectedVynid(0);
    EXPECT_EQ(data.GetToken(), "");
    EXPECT_EQ(data.GetAccountId(), "");
}

// Each connected network keeps the account it was connected under; a network without one, or
// not connected, counts under the last connect's account and token.
TEST_F(SessionTest, ConnectedNetworksKeepTheirOwnAccount) {
    SessionData data;
    auto demo = test::SampleNetwork(1), lab = test::SampleNetwork(0);
    // Records a connection in both places: the account and token shared by the whole data, which
    // each connect overwrites, and the pair kept for this network alone.
    const auto connect = [&data](const std::shared_ptr<Network> &network, int64_t vynid,
                                 const std::string &account, const std::string &token) {
        data.SetConnectedVynid(network->networkId, vynid);
        data.SetConnectedNetwork(network, test::SampleKeys(*network, 0));
        data.SetAccountId(account);
        data.SetToken(token);
        data.SetConnectedAccount(network->networkId, account, token);
    };
    // Joins the pair with a slash, so that an empty account and token read as "/".
    const auto account = [&data](const std::shared_ptr<Network> &network) {
        const AccountToken found = data.GetConnectedAccount(network->networkId);
        return found.accountId + "/" + found.token;
    };
    connect(demo, 0, "acc-demo", "tok-demo");
    connect(lab, 1, "acc-lab", "tok-lab");
    EXPECT_EQ(account(demo), "acc-demo/tok-demo");
    EXPECT_EQ(account(lab), "acc-lab/tok-lab");
    EXPECT_EQ(data.GetConnectedAccount("elsewhere").token, "tok-lab");

    // Demo network goes: its account with it, and Lab's stays.
    data.RemoveConnectedVynid(0);
    // Demo is no longer connected, so this answer is the fallback, and lab was the last to
    // connect.
    EXPECT_EQ(account(demo), "acc-lab/tok-lab");
    EXPECT_EQ(account(lab), "acc-lab/tok-lab");
    EXPECT_EQ(data.GetToken(), "tok-lab");

    // Connected again with a newer token of its account: that token goes with it.
    connect(demo, 2, "acc-demo", "tok-demo-2");
    EXPECT_EQ(account(demo), "acc-demo/tok-demo-2");
    data.RemoveConnectedVynid(2);
    data.RemoveConnectedVynid(1);
    // With the last connection removed the fallback is empty too, so not even the token of the
    // last connect can be read.
    EXPECT_EQ(account(lab), "/");
}

// The port compared is that of the member the keys belong to, against the ports of connected
// networks of every user. Here u2 is connected without being signed in.
TEST_F(SessionTest, DuplicatePortIsFoundAcrossUsers) {
    Connect("u2", 0, 1);
    auto other = test::SampleNetwork(1);
    NodeKeys keys = test::SampleKeys(*other, 0);
    EXPECT_FALSE(Session::IsConnectedPort(other, keys));
    other->memberConf[0].port = 9002;  // the port u2's connected network listens on
    EXPECT_TRUE(Session::IsConnectedPort(other, keys));
    // The port still clashes, but these keys match no member, so there is no local port to compare
    // and the answer is false.
    keys.channelPublicKey = "nobody";
    EXPECT_FALSE(Session::IsConnectedPort(other, keys));
}

TEST_F(SessionTest, ReadingAndRecordingRules) {
    EXPECT_TRUE(Session::GetNetworks("").empty());
    EXPECT_TRUE(Session::GetSessionDataAll().empty());
    SignIn("u1", "a@x");
    // An empty user id records nothing when writing, though it stands for the current user when
    // reading. If it meant u1 here too, the next line would find 4.
    Session::SetConnectedVynid("", "n", 4);
    EXPECT_EQ(Session::GetConnectedVynid("n", ""), -7788);  // "" reads the current user
    const json data = Session::GetConnectedData("");
    EXPECT_EQ(data["message"], "success");
    EXPECT_TRUE(data["data"].empty());
    Connect("u1", 0, 7);
    const json u1 = Session::GetConnectedData("u1");
    ASSERT_EQ(u1["data"].size(), 1u);
    EXPECT_EQ(u1["data"][0]["vynid"], "7");
    EXPECT_TRUE(Session::IsConnected("7", ""));
    EXPECT_FALSE(Session::IsConnected("", ""));
    EXPECT_FALSE(Session::IsConnected("x", ""));
    // The two readings differ: an empty id gives the account u1 signed in with, while naming u1
    // gives the account recorded by Connect.
    EXPECT_EQ(Session::GetAccountId(""), "acc-u1");
    EXPECT_EQ(Session::GetAccountId("u1"), "acc");
}

TEST_F(SessionTest, ResetNetworksKeepsRunningConnections) {
    SignIn("u1", "a@x");
    Connect("u1", 0, 2);
    // The new list leaves out the connected network 0. Its instance id and token must survive, or
    // the running instance could no longer be found.
    Session::ResetNetworks(std::vector<std::shared_ptr<Network>>{test::SampleNetwork(1)});
    EXPECT_EQ(Session::GetNetworks("").size(), 1u);
    EXPECT_EQ(Session::GetConnectedVynid(test::SampleNetwork(0)->networkId, ""), 2);
    EXPECT_EQ(Session::GetToken("u1"), "tok");

    const json response = test::SampleResponse()["data"];
    // The proxy items of the answer reach both networks, and a null in place of the DNS part
    // leaves their DNS lists empty.
    Session::ResetNetworks(response["networkConf"], response["proxyConf"], json());
    for (const auto &network : Session::GetNetworks("")) {
        EXPECT_EQ(network->proxyConfItems.size(), 2u);
        EXPECT_TRUE(network->dnsConfItems.empty());
    }
}

// Positions count from 1 and do not follow the order of sign-in: u2 signs in first, yet "1" names
// u1. A text that fits nobody gives a user with an empty id.
TEST_F(SessionTest, LoginUsersByEmailIdOrPosition) {
    SignIn("u2", "b@x");
    SignIn("u1", "a@x");
    EXPECT_EQ(Session::GetLoginUser("1").userId, "u1");
    EXPECT_EQ(Session::GetLoginUser("2").userId, "u2");
    EXPECT_EQ(Session::GetLoginUser("b@x").userId, "u2");
    EXPECT_EQ(Session::GetLoginUser("u1").email, "a@x");
    EXPECT_EQ(Session::GetLoginUser("nobody").userId, "");
}

TEST_F(SessionTest, LogoutStopsEveryInstanceAndKeepsOnesThatWouldNotStop) {
    SignIn("u1", "a@x");
    Connect("u1", 0, 1);
    Connect("u1", 1, 2);
    test::FakeEngine::stopResult = -1;  // the engine cannot stop them and they still run
    Session::DoLogout();
    // Both instances must be tried, so a first stop that fails may not end the loop.
    EXPECT_EQ(test::FakeEngine::stops, 2);
    EXPECT_TRUE(Session::IsLogout());
    // The ids of the instances still running are kept although the user is signed out, so the
    // second logout below can try them again.
    EXPECT_EQ(Session::GetSessionDataAll().at("u1")->GetConnectedVynids().size(), 2u);

    SignIn("u1", "a@x");
    test::FakeEngine::stopResult = 0;
    Session::DoLogout();
    EXPECT_EQ(Session::GetSessionDataAll().count("u1"), 0u);
}

TEST_F(SessionTest, ResetSessionWithTwoUsersKeepsTheOther) {
    SignIn("u2", "b@x");
    SignIn("u1", "a@x");
    Connect("u1", 0, 1);
    Session::ResetSession("tok-u1");
    EXPECT_EQ(test::FakeEngine::stops, 1);
    // The session as a whole stays signed in because u2 remains, but u2 does not become current:
    // GetUser gives a user with an empty id.
    EXPECT_TRUE(Session::IsLogin());
    EXPECT_EQ(Session::GetUser().userId, "");
    EXPECT_TRUE(Session::HasLoginUser("b@x"));
    EXPECT_FALSE(Session::HasLoginUser("a@x"));
    EXPECT_EQ(Session::GetSessionDataAll().count("u1"), 0u);
}

// A refused token ends the signed-in user who holds it and nobody else: u1 is current with one
// network, u2 is signed in with another, and a desktop user's network runs beside them.
TEST_F(SessionTest, ResetSessionEndsOnlyTheHolderOfTheToken) {
    struct Case {
        const char *token;
        std::vector<std::string> signedIn;  // e-mails left signed in
        std::string current;
        std::vector<std::string> connected;  // users whose network still runs
        bool login;
    } cases[] = {
        {"tok-u1", {"b@x"}, "", {"u2", "desk"}, true},
        {"tok-u2", {"a@x"}, "u1", {"u1", "desk"}, true},
        {"tok-desk", {"a@x", "b@x"}, "u1", {"u1", "u2", "desk"}, true},
        {"", {"a@x", "b@x"}, "u1", {"u1", "u2", "desk"}, true},
    };
    // Each row starts from a cleared session, since networks that outlive one row would be counted
    // in the next. In the row for "tok-u2", u2 leaves the signed-in list and loses the network,
    // and u1 stays current.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token);
        Session::ClearSessionData();
        SignIn("u2", "b@x");
        SignIn("u1", "a@x");
        Connect("u1", 0, 1);
        Connect("u2", 1, 2);
        // This user is connected but never signed in, so "tok-desk" is a token that no signed-in
        // user holds, and nothing may end for it.
        Connect("desk", 0, 3);
        Session::ResetSession(c.token);
        std::vector<std::string> signedIn;
        for (const auto &[email, user] : Session::GetLoginUsers()) signedIn.push_back(email);
        // The e-mails are compared in the order of GetLoginUsers, so the rows list "a@x" before
        // "b@x". The connected users are sorted on both sides first.
        EXPECT_EQ(signedIn, c.signedIn);
        EXPECT_EQ(Session::GetUser().userId, c.current);
        EXPECT_EQ(Session::IsLogin(), c.login);
        std::vector<std::string> connected;
        for (const auto &[userId, data] : Session::GetSessionDataAll())
            if (!data->GetConnectedVynids().empty()) connected.push_back(userId);
        std::sort(connected.begin(), connected.end());
        std::vector<std::string> expected = c.connected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(connected, expected);
    }
    // The only signed-in user's refusal signs the session out.
    Session::ClearSessionData();
    SignIn("u1", "a@x");
    Connect("u1", 0, 1);
    Session::ResetSession("tok-u1");
    EXPECT_TRUE(Session::IsLogout());
    EXPECT_TRUE(Session::GetLoginUsers().empty());
}

TEST(NetworkHolder, ConnectNeedsALocalMemberAndDisconnectStopsWhateverRuns) {
    test::FakeEngine engine;
    NetworkHolder holder;
    auto network = test::SampleNetwork(0);
    NodeKeys keys = test::SampleKeys(*network, 0);
    int64_t vynid = 42;
    std::string userId;
    // Keys of no member must be refused before the engine is called: the result is -99, vynid
    // keeps its 42 and no start is counted.
    keys.channelPublicKey = "nobody";
    EXPECT_EQ(holder.Connect(keys, network, &vynid, &userId), -99);
    EXPECT_EQ(vynid, 42);
    EXPECT_EQ(test::FakeEngine::starts, 0);

    keys = test::SampleKeys(*network, 0);
    EXPECT_EQ(holder.Connect(keys, network, &vynid, &userId), 0);
    EXPECT_EQ(userId, network->memberConf[0].userId);
    EXPECT_EQ(vynid, 0);
    // A start refused by the engine gives -1 both as the result and as the instance id, replacing
    // the 0 left by the connect before.
    test::FakeEngine::startResult = -1;
    EXPECT_EQ(holder.Connect(keys, network, &vynid, &userId), -1);
    EXPECT_EQ(vynid, -1);

    // A negative id names no instance, so it gives 0 without a call to the engine.
    EXPECT_EQ(holder.Disconnect(-1), 0);
    EXPECT_EQ(test::FakeEngine::stops, 0);
    test::FakeEngine::up = 0;  // an instance whose interface is down is stopped all the same
    EXPECT_EQ(holder.Disconnect(0), 1);
    EXPECT_EQ(test::FakeEngine::stops, 1);
    // When a stop fails, the status decides. A status of -1 means the slot is empty, which counts
    // as stopped and gives 1. A status of 0 means the instance still runs, which gives
    // kStopFailed.
    test::FakeEngine::stopResult = -1;
    test::FakeEngine::statusResult = -1;  // nothing runs in the slot
    EXPECT_EQ(holder.Disconnect(3), 1);
    test::FakeEngine::statusResult = 0;  // it runs and did not stop
    EXPECT_EQ(holder.Disconnect(3), NetworkHolder::kStopFailed);
}

// Two starts of 300 ms each need at least 600 ms when they run in turn, and about 300 when they
// overlap. The clock is read before the thread begins, so both starts fall within the measured
// time.
TEST(NetworkHolder, StartsRunOneAtATime) {
    test::FakeEngine engine;
    test::FakeEngine::startDelayMs = 300;
    NetworkHolder holder;
    auto a = test::SampleNetwork(0), b = test::SampleNetwork(0);
    const auto began = std::chrono::steady_clock::now();
    std::thread other([&] {
        int64_t vynid;
        std::string userId;
        holder.Connect(test::SampleKeys(*a, 0), a, &vynid, &userId);
    });
    int64_t vynid;
    std::string userId;
    holder.Connect(test::SampleKeys(*b, 1), b, &vynid, &userId);
    other.join();
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(600));
}

// The debug log of a start carries no key: every private key's and password's text is masked.
TEST(NetworkHolder, DebugLogOfTheStartConfigurationHoldsNoSecret) {
    test::FakeEngine engine;
    test::TempDir dir;
    FILE *file = fopen((dir / "log").c_str(), "a");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(log_add_fp(file, 5), 0);
    auto network = test::SampleNetwork(0);
    NodeKeys keys = test::SampleKeys(*network, 0);
    // Each key is a long run of its own digit, so a run found in the log can only come from that
    // key.
    keys.channelPrivateKey = std::string(64, '1') + std::string(64, '2');
    keys.ckcPrivateKey = std::string(64, '3');
    keys.pqcSignPrivateKey = std::string(5120, '4');
    NetworkHolder holder;
    int64_t vynid;
    std::string userId;
    ASSERT_EQ(holder.Connect(keys, network, &vynid, &userId), 0);
    // The log is read only after this, since a stream may still hold lines in its buffer.
    close_log_file();
    const std::string log = test::Slurp(dir / "log");
    // These two checks prove that the configuration was logged at all. An empty log would pass the
    // search for secrets.
    EXPECT_NE(log.find("start_node json:"), std::string::npos);
    EXPECT_NE(log.find("\"channel-public-key\""), std::string::npos);
    // Searching for the first 32 characters also finds a key that was cut short in the log. The
    // password is shorter than that and is searched whole.
    for (const std::string &secret : {keys.channelPrivateKey, keys.ckcPrivateKey,
                                      keys.pqcSignPrivateKey, std::string("Mds-Alpha-Pass-0001")})
        EXPECT_EQ(log.find(secret.substr(0, 32)), std::string::npos);
    // The masking may touch only the logged copy: the engine must still receive the real key.
    EXPECT_NE(test::FakeEngine::lastConfig.find(keys.ckcPrivateKey), std::string::npos);
}

}  // namespace
}  // namespace zelvor
