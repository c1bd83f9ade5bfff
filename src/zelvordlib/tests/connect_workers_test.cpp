// The connect, disconnect and connection-state workers on recording engine calls: what they
// refuse, what a start records, and that connects of one network start one engine.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_calls.h"
#include "log.h"
#include "session.h"
#include "session_fixtures.h"
#include "v1/http_worker_connect.h"
#include "v1/http_worker_disconnect.h"
#include "v1/http_worker_status.h"

namespace zelvor {
namespace {

using nlohmann::json;

// The one user whose keys SetUp writes to zelvord.conf; any other id finds no keys there.
const char *const kUser = "1790235400000000013";

// Counts the heartbeat rounds a disconnect sends and what the session held at the time.
class RecordingCloudCalls : public CloudCalls {
  public:
    // The workers tested here should not need this call or the next: the reply is a message other
    // than "success", so a use of it would not pass for a good answer.
    json SyncConnectedNetworks(const std::string &, const std::vector<std::shared_ptr<Network>> &,
                               const json &) override {
        return InitResponse("unused");
    }
    json SaveNodeMap(const std::string &, const std::string &) override {
        return InitResponse("unused");
    }
    // Reads the session while the call is running, not afterwards: that is how a test can tell
    // that the network was forgotten before the heartbeat went out, and not just by the time
    // Disconnect returned.
    void SendHeartbeats(const std::vector<UserCredentials> &known) override {
        ++heartbeats;
        lastKnown = known;
        connectedAtHeartbeat = Session::GetConnectedNetworks(kUser).size();
    }
    std::atomic<int> heartbeats{0};
    std::vector<UserCredentials> lastKnown;
    size_t connectedAtHeartbeat = 0;
};

// Each test gets its own working directory, fake engine and recording cloud calls, with a session
// that knows this device's keys in two networks. The workers reach all of these through
// process-wide state, so SetUp and TearDown both clear the session.
class ConnectWorkersTest : public testing::Test {
  protected:
    void SetUp() override {
        Session::ClearSessionData();
        alpha_ = test::SampleNetwork(0);
        beta_ = test::SampleNetwork(1);
        // Keys of this device in both sample networks: member 0 of each.
        const auto a = test::SampleKeys(*alpha_, 0), b = test::SampleKeys(*beta_, 0);
        json networks = json::array();
        for (const auto &keys : {a, b})
            networks.push_back({{"networkId", keys.networkId},
                                {"channelPublicKey", keys.channelPublicKey},
                                {"channelPrivateKey", keys.channelPrivateKey}});
        // The stream is a temporary, closed at the end of this statement, so the whole file is on
        // disk before InitLocalData runs. The keys must be there first, as a connect request
        // carries none.
        std::ofstream(wd_ / "zelvord.conf")
            << json{{"users", json::array({{{"userId", kUser}, {"networks", networks}}})}}.dump();
        InitLocalData();
        SetCloudCalls(cloud_);
    }
    void TearDown() override {
        // Takes the recorder out of the process-wide slot, so that nothing after this test reports
        // to it.
        SetCloudCalls(nullptr);
        Session::ClearSessionData();
    }

    // The network travels as JSON text inside the JSON body, so it is parsed apart from the
    // request; the refusal cases use this to send broken network text in a sound body.
    static json ConnectBody(const std::shared_ptr<Network> &network, const std::string &token) {
        json text;
        to_json(text, *network);
        return {{"networkJson", text.dump()},
                {"userId", kUser},
                {"accountId", "acc"},
                {"token", token},
                {"proxyDnsConf", ""}};
    }
    static json Connect(const std::shared_ptr<Network> &network, const std::string &token = "tok") {
        return HttpWorkerConnectNologinD().Response(ConnectBody(network, token));
    }
    // The id is passed on as text, unchecked, so that tests can also send what is not a number.
    static json Disconnect(const std::string &vynid, const std::string &networkId = "") {
        return HttpWorkerDisconnectNoLoginD().Response(
            {{"userId", kUser}, {"vynid", vynid}, {"networkId", networkId}});
    }

    test::WorkingDirectory wd_;
    test::FakeEngine engine_;
    std::shared_ptr<RecordingCloudCalls> cloud_ = std::make_shared<RecordingCloudCalls>();
    std::shared_ptr<Network> alpha_, beta_;
};

TEST_F(ConnectWorkersTest, RefusalsInTheOrderTheyAreChecked) {
    json noVersion;
    to_json(noVersion, *alpha_);
    // With both versions gone the answer names forwardConfVersion, which shows that it is the one
    // asked for first.
    noVersion.erase("forwardConfVersion");
    noVersion.erase("logOptionConfVersion");
    json good = ConnectBody(alpha_, "tok");
    // Each change is laid over a good body. A case that breaks two fields fixes the order: with
    // networkJson and userId both empty the answer is about userId, and with networkJson alone it
    // is "networkId is empty". A token of one blank counts as missing, and "someone-else" fails on
    // the key because zelvord.conf has no such user.
    struct Case {
        json change;
        std::string message;
    } cases[] = {
        {{{"networkJson", "{not json"}}, "Network JSON error"},
        {{{"networkJson", noVersion.dump()}}, "forwardConfVersion required"},
        {{{"proxyDnsConf", "["}}, "Network JSON error"},
        {{{"networkJson", ""}, {"userId", ""}}, "userId required"},
        {{{"networkJson", ""}}, "networkId is empty"},
        {{{"accountId", ""}}, "accountId required"},
        {{{"token", " "}}, "token required"},
        {{{"userId", "someone-else"}}, "PublicKey required"},
    };
    for (const auto &c : cases) {
        json body = good;
        // Replaces whole top-level fields, so an empty value is sent as an empty field, not left
        // out.
        for (const auto &[key, value] : c.change.items()) body[key] = value;
        EXPECT_EQ(HttpWorkerConnectNologinD().Response(body)["message"], c.message) << c.change;
    }
    // Keys that no member carries.
    auto keys = test::SampleKeys(*alpha_, 0);
    // Calls ConnectJson directly, as keys looked up through a request would be the good ones from
    // SetUp.
    keys.channelPublicKey = "not-a-member";
    EXPECT_EQ(HttpWorkerConnectNologinD::ConnectJson(Session::GetNetworkHolder(), keys, alpha_,
                                                     "acc", "tok")["message"],
              "No userId for the connecting network");
    // The public key is still the one no member carries, yet the answer is now about the private
    // key: that check comes before the search for the member.
    keys.channelPrivateKey.clear();
    EXPECT_EQ(HttpWorkerConnectNologinD::ConnectJson(Session::GetNetworkHolder(), keys, alpha_,
                                                     "acc", "tok")["message"],
              "PrivateKey required");
    // Covers all the refusals above: none may get as far as the engine.
    EXPECT_EQ(engine_.starts, 0);
}

TEST_F(ConnectWorkersTest, ConnectRecordsOnceAndDisconnectForgets) {
    // The token "CanConnect" asks for a dry run: success without a start. While the network is not
    // connected the id is "-7788"; once it is, the same question gives the real id, as checked
    // further down.
    const json dry = Connect(alpha_, "CanConnect");
    EXPECT_EQ(dry["message"], "success");
    EXPECT_EQ(dry["vynid"], "-7788");
    EXPECT_EQ(engine_.starts, 0);

    const json first = Connect(alpha_);
    ASSERT_EQ(first["message"], "success") << first;
    EXPECT_EQ(first["userId"], kUser);
    EXPECT_EQ(first["networkName"], "Alpha Office");
    EXPECT_EQ(first["needSwitchProxy"], false);
    const std::string vynid = first["vynid"];
    EXPECT_TRUE(Session::IsConnected(vynid, kUser));
    EXPECT_EQ(Session::GetToken(kUser), "tok");

    // Connecting again is no error: the running instance's id comes back, and the start count
    // stays at 1 through this and the dry run after it.
    const json again = Connect(alpha_);
    EXPECT_EQ(again["vynid"], vynid);
    EXPECT_EQ(Connect(alpha_, "CanConnect")["vynid"], vynid);
    EXPECT_EQ(engine_.starts, 1);

    // An empty vydid makes the worker go by networkId. The second query gives the right vydid
    // under another user and must get false, since a connection belongs to the user who made it.
    json isConnected = HttpWorkerIsConnectedNologinD().Response(
        {{"networkId", alpha_->networkId}, {"vydid", ""}, {"userId", kUser}});
    EXPECT_EQ(isConnected["isConnected"], true);
    isConnected =
        HttpWorkerIsConnectedNologinD().Response({{"vydid", vynid}, {"userId", "other-user"}});
    EXPECT_EQ(isConnected["isConnected"], false);
    const json listed = HttpWorkerListConnectedD().Response({{"userId", kUser}});
    EXPECT_EQ(listed["data"], json::array({{{"networkId", alpha_->networkId}, {"vynid", vynid}}}));

    // Text that is not a vyn id must not stop slot 0 or anything else.
    EXPECT_NE(Disconnect("0abc")["message"], "success");
    EXPECT_NE(Disconnect("abc")["message"], "success");
    EXPECT_EQ(engine_.stops, 0);

    // One stop and one heartbeat are expected. The counts are compared again after the repeated
    // Disconnect below, so a second round would show there.
    const json gone = Disconnect(vynid);
    EXPECT_EQ(gone["message"], "success");
    EXPECT_EQ(gone["needSwitchProxy"], false);
    EXPECT_EQ(engine_.stops, 1);
    EXPECT_EQ(cloud_->heartbeats, 1);
    // The heartbeat reports the stopped network as stopped, under the credentials the session
    // dropped with the user's last network.
    EXPECT_EQ(cloud_->connectedAtHeartbeat, 0u);
    ASSERT_EQ(cloud_->lastKnown.size(), 1u);
    EXPECT_EQ(cloud_->lastKnown[0].userId, kUser);
    EXPECT_EQ(cloud_->lastKnown[0].accountId, "acc");
    EXPECT_EQ(cloud_->lastKnown[0].token, "tok");
    EXPECT_FALSE(Session::IsConnected(vynid, kUser));
    EXPECT_EQ(Session::GetToken(kUser), "");

    // Nothing left to stop: success, no stop, no heartbeat.
    EXPECT_EQ(Disconnect(vynid)["message"], "success");
    EXPECT_EQ(engine_.stops, 1);
    EXPECT_EQ(cloud_->heartbeats, 1);
}

// Error lines of the daemon's log from the first use on.
struct LoggedErrors {
    // The static makes the registration happen once per process, however many objects are made; a
    // negative result means the log took no callback. Each new object just empties the shared
    // lines, so a test sees errors logged since its own object was made.
    LoggedErrors() {
        static const bool added = log_add_callback(Record, nullptr, LOG_ERROR) >= 0;
        EXPECT_TRUE(added);
        std::lock_guard<std::mutex> guard(mutex);
        lines.clear();
    }
    // Called by the log on whichever thread writes the line, hence the lock. The text is copied,
    // so nothing points into the event afterwards.
    static void Record(log_Event *event) {
        std::lock_guard<std::mutex> guard(mutex);
        lines.emplace_back(event->message);
    }
    std::string All() const {
        std::lock_guard<std::mutex> guard(mutex);
        std::string all;
        for (const auto &line : lines) all += line + "\n";
        return all;
    }
    // Static because the callback is registered without an object (nullptr) and stays registered
    // after each LoggedErrors is gone.
    static inline std::mutex mutex;
    static inline std::vector<std::string> lines;
};

// A start the engine refuses records nothing; the cause, when the engine tells it, reaches the
// answer and the log.
TEST_F(ConnectWorkersTest, FailedStartRecordsNothing) {
    // An error of 0 stands for an engine that tells no cause, and the message then ends at the
    // result, -1. With ENOSPC the system's text for it follows in brackets.
    struct Case {
        int error;
        const char *message;
    } cases[] = {
        {0, "Failed to connect: -1"},
        {ENOSPC, "Failed to connect: -1 (No space left on device)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        LoggedErrors logged;
        engine_.startResult = -1;
        engine_.startErrno = c.error;
        EXPECT_EQ(Connect(alpha_)["message"], c.message);
        // The id for "not connected" must come back: a failed start may leave no entry that a
        // later connect would take for a running instance.
        EXPECT_EQ(Session::GetConnectedVynid(alpha_->networkId, kUser),
                  Session::GetUnExistsVynid());
        EXPECT_EQ(Session::GetToken(kUser), "");
        EXPECT_TRUE(HttpWorkerListConnectedD().Response({{"userId", kUser}})["data"].empty());
        const bool causeLogged =
            logged.All().find("No space left on device") != std::string::npos &&
            logged.All().find(alpha_->networkId) != std::string::npos;
        // Checks both ways: with ENOSPC one log has to hold the cause and the network id, and with
        // 0 the cause must not appear. The fresh LoggedErrors of each pass keeps one case's lines
        // out of the other.
        EXPECT_EQ(causeLogged, c.error != 0) << logged.All();
    }
}

TEST_F(ConnectWorkersTest, ConcurrentConnectsOfOneNetworkStartOneEngine) {
    // Keeps the first start under way while the other three requests arrive. Without the delay the
    // threads could run one after another, and the test would pass without any overlap.
    engine_.startDelayMs = 150;
    json replies[4];
    std::vector<std::thread> threads;
    // Each thread writes its own element of replies, so they need no lock; the elements are read
    // after every thread has been joined.
    for (auto &reply : replies) threads.emplace_back([&reply, this] { reply = Connect(alpha_); });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(engine_.starts, 1);
    // The three that started nothing must still answer success, with the id of the one instance.
    for (const auto &reply : replies) {
        EXPECT_EQ(reply["message"], "success");
        EXPECT_EQ(reply["vynid"], replies[0]["vynid"]);
    }
}

TEST_F(ConnectWorkersTest, NetworkKeysAndSignedInPaths) {
    // HttpWorkerConnectD and its disconnect twin get just a networkKey, so the user, token and
    // networks have to come from a signed-in session.
    User user;
    user.userId = kUser;
    user.email = "one@example.com";
    user.accountId = "acc";
    user.token = "tok";
    Session::DoLogin(json{{"data", user}});
    // A copy of the second network under the name "2", placed third. The key "2" could then mean
    // this name or position 2, which is beta.
    auto two = std::make_shared<Network>(*beta_);
    two->networkName = "2";
    two->networkId = "n-two";
    Session::ResetNetworks({alpha_, beta_, two});

    // A key may be an id, a name or a position counted from 1: "1" is alpha and "0" is nothing.
    // Names are matched with case, so "beta lab" is not found. An empty key is refused as missing,
    // not as unknown.
    struct Case {
        std::string key, message, id;
    } cases[] = {
        {"2", "success", "n-two"},  // a network named 2 wins over position 2
        {beta_->networkId, "success", beta_->networkId},
        {"1", "success", alpha_->networkId},
        {"Beta Lab", "success", beta_->networkId},
        {"beta lab", "Network nonexist", ""},
        {"0", "Network nonexist", ""},
        {"", "Network required", ""},
    };
    for (const auto &c : cases) {
        // Made anew for each key, so no case can see the network found by the one before.
        std::shared_ptr<Network> found;
        const json reply =
            HttpWorkerConnectD::GetNetworkByNetworkKey({{"networkKey", c.key}}, found, "");
        EXPECT_EQ(reply["message"], c.message) << c.key;
        if (!c.id.empty() && found) {
            EXPECT_EQ(found->networkId, c.id) << c.key;
        }
    }

    HttpWorkerDisconnectD disconnect;
    EXPECT_EQ(disconnect.Response({{"networkKey", "1"}})["message"], "Network not connected");
    // With isReconnecting set, the same request on an unconnected network is answered OK instead
    // of refused.
    EXPECT_EQ(disconnect.Response({{"networkKey", "1"}, {"isReconnecting", "isReconnecting"}}),
              InitResponseOK());

    const json connected = HttpWorkerConnectD().Response({{"networkKey", "Alpha Office"}});
    ASSERT_EQ(connected["message"], "success") << connected;
    // The position of the network that was hit, counted from 1 like the keys, though it was asked
    // for by name.
    EXPECT_EQ(connected["hitIndex"], 1);
    json status = HttpWorkerStatusD().Response(nullptr);
    EXPECT_EQ(status["email"], "one@example.com");
    EXPECT_EQ(status["connectedNetworks"], json::array({"Alpha Office"}));

    EXPECT_EQ(disconnect.Response({{"networkKey", "1"}})["message"], "success");
    EXPECT_EQ(engine_.stops, 1);
    status = HttpWorkerStatusD().Response(nullptr);
    EXPECT_EQ(status["connectedNetworks"], json::array());

    HttpWorkerConnectD().Response({{"networkKey", "1"}});
    HttpWorkerConnectD().Response({{"networkKey", "Beta Lab"}});
    HttpWorkerDisconnectNoLoginD::DisconnectAll();
    // One stop from the single disconnect above plus two from DisconnectAll, for the two networks
    // just connected.
    EXPECT_EQ(engine_.stops, 3);
    EXPECT_TRUE(Session::GetConnectedNetworks("").empty());
}

TEST_F(ConnectWorkersTest, StateQueriesRefuseMissingIds) {
    // Even a refusal carries isConnected, as false, so a caller that reads just that field gets an
    // answer.
    const json refused = HttpWorkerIsConnectedNologinD().Response({{"vydid", "3"}});
    EXPECT_EQ(refused["message"], "UserId required");
    EXPECT_EQ(refused["isConnected"], false);
    EXPECT_EQ(HttpWorkerIsConnectedNologinD().Response({{"userId", kUser}})["message"],
              "vydid or networkId is required");
    EXPECT_EQ(HttpWorkerListConnectedD().Response(json::object())["message"], "UserId required");
    // Status without a sign-in is not an error: it succeeds with an empty email and an empty list,
    // not with fields left out.
    const json status = HttpWorkerStatusD().Response(nullptr);
    EXPECT_EQ(status["message"], "success");
    EXPECT_EQ(status["email"], "");
    EXPECT_EQ(status["connectedNetworks"], json::array());
}

}  // namespace
}  // namespace zelvor
