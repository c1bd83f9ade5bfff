// The network facade against the loopback fake cloud and the fake daemon library: the list road
// with each of its fallbacks, the cache, the vyn ids, the account list and network settings.
#include <gtest/gtest.h>

#include "client_test_env.h"
#include "cloud_road.h"
#include "domain/config/settings.h"
#include "fake_clock.h"
#include "fake_cloud.h"
#include "fake_zelvord_calls.h"
#include "infrastructure/network/network_impl.h"
#include "presentation/common/cloud_api_client.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/zelvor_ffi/zelvor_ffi_impl.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"

using namespace std::chrono_literals;

namespace {

// The query reply carries a user id beside the list, but the cloud request expected further down
// holds only the "networks" array; the user goes into the path instead.
const char *kQuery =
    R"({"message":"success","succeeded":true,"code":200000000,"data":{"userId":"u1","networks":[{"networkId":"n1","nodeId":"node1"}]}})";
// Neither network has a "vynid" and the reply has no "userId", so whatever a test finds in those
// two fields was filled in by the facade and not by the cloud.
const char *kNetworks =
    R"({"succeeded":true,"code":200,"message":"ok","data":{"networkConf":[{"networkId":"n1","networkName":"one"},{"networkId":"n2","networkName":"two"}],"proxyConf":[],"dnsConf":[]}})";
// Only n2 is connected, and its id comes as text. A list that passed through this reply therefore
// holds -1 for n1 and the number 3 for n2, which shows both the match and the miss.
const char *kConnected =
    R"({"message":"success","succeeded":true,"code":200000000,"data":[{"networkId":"n2","vynid":"3"}]})";
// The registration of a device that already holds keys for every listed network, and the one
// that has just made keys.
const char *kRegistered =
    R"({"message":"success","succeeded":true,"code":0,"haveKeysCreated":false})";
// Differs from kRegistered in haveKeysCreated alone, the flag that sends the list road round a
// second time.
const char *kKeysMade = R"({"message":"success","succeeded":true,"code":0,"haveKeysCreated":true})";

// Turns both kinds of failure into comparable text. A server error becomes a marker that equals
// none of the expected messages, so a failure of the wrong kind shows up as a text mismatch.
QString text(const Failure &f) {
    return f.match([](const Failure::ServerError &) { return QStringLiteral("<server>"); },
                   [](const Failure::ErrorMessage &m) { return m.errorMessage; });
}

// Members are destroyed in reverse order, so the facade goes first, while the clock it was built
// with and the store are still there. Keep it declared last.
class NetworkFacadeTest : public ::testing::Test, protected CloudRoad {
  protected:
    // The facade is built before anybody signs in. The tests sign in afterwards on the same
    // object, so it has to look up the session at each call and not in its constructor.
    void SetUp() override {
        facade = std::make_unique<NetworkFacadeImpl>(*client, *zelvord,
                                                     StorageManager::preferences(), clock);
    }
    // Passing false leaves the account id unwritten rather than removing it, so that form only
    // works in a test that has not saved one before.
    void signIn(bool withAccount = true) {
        StorageManager::saveData(QStringLiteral("userId"), QStringLiteral("u1"));
        StorageManager::saveData(QStringLiteral("userToken"), QStringLiteral("tok"));
        if (withAccount)
            StorageManager::saveData(QStringLiteral("accountId"), QStringLiteral("a1"));
    }
    // A fresh start of a case: a signed-in user with no cached list, the daemon working.
    void startOver() {
        // The order matters: the reset comes before the scripts are laid down, and the session is
        // cleared before the new ids are saved, or the clearing would take them away again. The
        // facade and the fake cloud are not rebuilt, so each case of a table sets its cloud route
        // anew.
        FakeZelvordReset();
        StorageManager::clearUserSession();
        signIn();
        daemonWorks();
    }
    // Scripts the three daemon calls of the list road. These are standing answers that serve
    // repeated calls, which the second pass of the road relies on; a test that wants a failure
    // replaces one of them afterwards.
    void daemonWorks() {
        FakeZelvordScript("GetNetworkQueryParams", kQuery, 0, INT32_MIN);
        FakeZelvordScript("RegisterMember", kRegistered, 0, INT32_MIN);
        FakeZelvordScript("ListConnected", kConnected, 0, INT32_MIN);
    }
    // Needs a signed-in user, because the cache is kept under the stored user and account. The
    // message "cached" tells this list apart from the cloud's "ok", as the networks in both are
    // the same.
    static void cacheTwoNetworks() {
        NetworkResponse cached = NetworkResponse::fromJson(kNetworks);
        cached.message = "cached";
        StorageManager::cacheNetworks(cached);
    }

    ScopedStore store;
    FakeClock clock;
    std::unique_ptr<NetworkFacadeImpl> facade;
};

}  // namespace

TEST_F(NetworkFacadeTest, SignedOutAnswersAnEmptyListWithoutAskingAnyone) {
    auto result = await(facade->getNetworks());
    ASSERT_TRUE(result);
    const auto *response = std::get_if<NetworkResponse>(&*result);
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->data.networkConf.empty());
    // Being signed out is answered as a success that holds a list, not as a failure. The succeeded
    // flag is what separates it from a user who really has no networks.
    EXPECT_FALSE(response->succeeded);
    EXPECT_TRUE(fakeZelvordCalls().empty());
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(NetworkFacadeTest, WithoutAnAccountIdNothingIsSent) {
    // The user and the token are present, so the missing account id alone stops the call, and it
    // does so before the daemon is queried.
    signIn(false);
    auto result = await(facade->getNetworksWithCache());
    ASSERT_TRUE(result);
    ASSERT_TRUE(failureOf(*result));
    EXPECT_EQ(text(*failureOf(*result)), "Account id not found");
    EXPECT_TRUE(fakeZelvordCalls().empty());
    EXPECT_TRUE(cloud.requests().empty());
}

// The whole road in order: the daemon's query gives the networks to ask for, the cloud answers the
// configuration, the daemon registers it, the connected list supplies the vyn ids, and the result
// is cached for later failures.
TEST_F(NetworkFacadeTest, TheListRoadRegistersSetsVynIdsAndCaches) {
    signIn();
    daemonWorks();
    cloud.on("/v1/accounts/a1/users/u1/network-conf",
             FakeCloud::Reply{200, "application/json", kNetworks});

    auto result = await(facade->getNetworksWithCache());
    ASSERT_TRUE(result);
    const auto *list = std::get_if<CachedNetworkResponse>(&*result);
    ASSERT_TRUE(list) << text(*failureOf(*result)).toStdString();
    EXPECT_FALSE(list->isFromCache);
    EXPECT_FALSE(list->failure);
    ASSERT_EQ(list->response->data.networkConf.size(), 2u);
    EXPECT_EQ(list->response->data.networkConf[0].vynid, -1);
    EXPECT_EQ(list->response->data.networkConf[1].vynid, 3);
    // The cloud's reply held no user id, so this one was added on the way.
    EXPECT_EQ(list->response->userId, "u1");

    // The cloud got the daemon's list as it stands, the daemon the program's rewrite.
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"networks":[{"networkId":"n1","nodeId":"node1"}]})");
    const auto registered = fakeZelvordCallsOf("RegisterMember");
    ASSERT_EQ(registered.size(), 1u);
    // The expected text is the parsed and rewritten record, which starts with "data" and has a
    // null "userId", while the raw reply starts with "succeeded". Passing the cloud's text
    // straight through would fail here.
    EXPECT_EQ(registered[0]["args"][0], NetworkResponse::fromJson(kNetworks).toJson());
    EXPECT_EQ(registered[0]["args"][1], "u1");
    EXPECT_EQ(registered[0]["args"][2], "tok");

    // Cached without vyn ids, under the stored user and account.
    const auto cached = StorageManager::readCachedNetworks();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->userId, "u1");
    // The answered list has 3 at this place. A vyn id is valid only for the current connection
    // state and is never written to JSON, so a list read from the cache starts at -1 and has to be
    // matched again.
    EXPECT_EQ(cached->data.networkConf[1].vynid, -1);
}

// Keys made by the registration are not in the list the cloud wrote before it: the road runs
// once more and answers the second list, or the first when the second pass fails.
TEST_F(NetworkFacadeTest, NewKeysBringASecondListOnce) {
    struct Case {
        const char *name;
        bool keysMadeEveryTime;  // a daemon that says so again must not loop the road
        FakeCloud::Reply second;
        const char *answered;  // the answered and cached list's message
    };
    // Only the message changes. The networks stay equal, so n2 still gets vyn id 3 whichever list
    // is answered.
    const std::string secondList =
        QString::fromUtf8(kNetworks)
            .replace(QStringLiteral("\"message\":\"ok\""), QStringLiteral("\"message\":\"second\""))
            .toStdString();
    const Case cases[] = {
        {"second list", false, {200, "application/json", secondList}, "second"},
        {"daemon makes keys again", true, {200, "application/json", secondList}, "second"},
        {"second pass fails", false, {500, "text/html", "<html/>"}, "ok"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        if (c.keysMadeEveryTime)
            FakeZelvordScript("RegisterMember", kKeysMade, 0, INT32_MIN);
        else
            FakeZelvordScriptNext("RegisterMember", kKeysMade);
        // The handler stays registered with the cloud after this round of the loop, so it shares
        // ownership of the counter instead of referring to a local variable.
        auto served = std::make_shared<int>(0);
        cloud.on("/v1/accounts/a1/users/u1/network-conf", [served, second = c.second](
                                                              const FakeCloud::Request &) {
            // The first request gets the first list and any later one gets the second reply, so a
            // third pass would be served too and be caught by the count below.
            return (*served)++ == 0 ? FakeCloud::Reply{200, "application/json", kNetworks} : second;
        });

        auto result = await(facade->getNetworksWithCache());
        ASSERT_TRUE(result);
        const auto *list = std::get_if<CachedNetworkResponse>(&*result);
        ASSERT_TRUE(list);
        EXPECT_FALSE(list->isFromCache);
        EXPECT_EQ(list->response->message, c.answered);
        EXPECT_EQ(list->response->data.networkConf[1].vynid, 3);
        // The cache must hold the list that was answered. When the second pass fails, that is the
        // first list, which is kept and not replaced by an error.
        EXPECT_EQ(StorageManager::readCachedNetworks()->message, c.answered);
        EXPECT_EQ(*served, 2);
        EXPECT_EQ(fakeZelvordCallsOf("GetNetworkQueryParams").size(), 2u);
        // With a 500 on the second pass there is no list to register, so the daemon sees one
        // registration; with a second list it sees two, even if it reports new keys both times.
        EXPECT_EQ(fakeZelvordCallsOf("RegisterMember").size(), c.second.status == 200 ? 2u : 1u);
    }
}

// The cases break the road at successive points: the daemon's query, the HTTP status, the cloud's
// own refusal and the parsing of its reply. Each runs first without a cache and then with one.
TEST_F(NetworkFacadeTest, EveryFailureOfTheRoadFallsBackToTheCache) {
    struct Case {
        const char *name;
        const char *query;  // the daemon's query reply
        FakeCloud::Reply cloudReply;
        const char *cause;         // the failure text with a cache
        // The two general messages gain a suffix when there is no cache. The cloud's own refusal
        // and the parser's message are passed on unchanged, so both columns are equal for them.
        const char *withoutCache;  // and without one
    };
    const Case cases[] = {
        {"query without data",
         R"({"message":"UserId is empty","succeeded":false,"code":1})",
         {200, "application/json", kNetworks},
         "Network query failed",
         "Network query failed and no cached data available"},
        {"cloud error",
         kQuery,
         {500, "text/html", "<html/>"},
         "API call failed",
         "API call failed and no cached data available"},
        {"cloud refuses",
         kQuery,
         {200, "application/json", R"({"succeeded":false,"code":9,"message":"no such account"})"},
         "no such account",
         "no such account"},
        {"unreadable reply",
         kQuery,
         {200, "application/json",
          R"({"succeeded":true,"code":1,"message":"x","data":{"networkConf":{}}})"},
         "\"networkConf\" must be an array",
         "\"networkConf\" must be an array"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        // Replaces the working query reply that startOver has just scripted, so it has to come
        // after it.
        FakeZelvordScript("GetNetworkQueryParams", c.query, 0, INT32_MIN);
        cloud.on("/v1/accounts/a1/users/u1/network-conf", c.cloudReply);

        // Must run before the list is cached, or the fallback would hide the failure.
        auto bare = await(facade->getNetworksWithCache());
        ASSERT_TRUE(bare && failureOf(*bare));
        EXPECT_EQ(text(*failureOf(*bare)), c.withoutCache);

        cacheTwoNetworks();
        // getNetworks answers the cached list as its own success ...
        auto plain = await(facade->getNetworks());
        ASSERT_TRUE(plain && std::holds_alternative<NetworkResponse>(*plain));
        EXPECT_EQ(std::get<NetworkResponse>(*plain).message, "cached");
        // ... which the cache-aware call marks as cached, with the cause and fresh vyn ids.
        auto withCache = await(facade->getNetworksWithCache());
        ASSERT_TRUE(withCache);
        const auto *list = std::get_if<CachedNetworkResponse>(&*withCache);
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->isFromCache);
        ASSERT_TRUE(list->failure);
        EXPECT_EQ(text(*list->failure), c.cause);
        // The cached list came in with -1, so 3 proves that the daemon is still asked for the
        // connected networks after the road has failed.
        EXPECT_EQ(list->response->data.networkConf[1].vynid, 3);
    }
}

TEST_F(NetworkFacadeTest, TheDaemonsSilenceEndsTheWaitAfterAMinute) {
    signIn();
    cacheTwoNetworks();
    // One hour lies far beyond stepTimeout, so it is the facade's own limit, measured on the fake
    // clock, that ends the wait.
    auto slow = std::make_unique<ZelvordImpl>(nullptr, 1h);
    FakeZelvordScript("GetNetworkQueryParams", kQuery, 300, INT32_MIN);
    NetworkFacadeImpl patient(*client, *slow, StorageManager::preferences(), clock);
    auto future = patient.getNetworksWithCache();
    // The clock moves only after the call has begun; a deadline taken from a clock already
    // advanced would still lie ahead.
    clock.advance(NetworkFacadeImpl::stepTimeout);
    auto result = await(future);
    ASSERT_TRUE(result);
    const auto *list = std::get_if<CachedNetworkResponse>(&*result);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->isFromCache);
    EXPECT_EQ(text(*list->failure), "Network query failed");
    // The facade has given up, but the worker may still be inside the slow daemon call. Waiting
    // for it keeps it from running on into the teardown or the next test.
    EXPECT_TRUE(spinUntil([] { return ZelvorFFIImpl::workersRunning() == 0; }));
}

// Network "a" is listed twice and both entries get 1. The id for "zz" matches nothing and is
// passed over. The text "x" leaves "b" at -1, without a failure and without undoing the ids
// already set.
TEST_F(NetworkFacadeTest, ConnectedVynIdsStopAtAnEntryThatIsNoNumber) {
    std::vector<Network> networks(3);
    networks[0].networkId = "a";
    networks[1].networkId = "b";
    networks[2].networkId = "a";
    FakeZelvordScript(
        "ListConnected",
        R"({"message":"success","succeeded":true,"code":0,"data":[{"networkId":"a","vynid":"1"},{"networkId":"zz","vynid":"7"},{"networkId":"b","vynid":"x"}]})",
        0, INT32_MIN);
    auto result = await(facade->setConnectedNetworkVYNID(QStringLiteral("u1"), networks));
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)[0].vynid, 1);
    EXPECT_EQ((*result)[1].vynid, -1);
    EXPECT_EQ((*result)[2].vynid, 1);
}

TEST_F(NetworkFacadeTest, AccountListAndNetworkSettings) {
    auto noUser = await(facade->getListAccount());
    ASSERT_TRUE(noUser && failureOf(*noUser));
    EXPECT_EQ(text(*failureOf(*noUser)), "User Id not found");
    // Signed out, the account list is a failure but the settings call succeeds with the
    // placeholder, so a caller cannot tell from the success that nothing was saved.
    auto placeholder = await(facade->updateNetworkSetting(std::string("n1"), NetworkSetting{}));
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(std::get<NetworkSetting>(*placeholder), NetworkSetting::placeholder());

    signIn();
    cloud.on("/v1/users/u1/accounts",
             FakeCloud::Reply{
                 200, "application/json",
                 R"({"succeeded":true,"code":0,"message":"","data":[{"accountId":"a2"}]})"});
    auto accounts = await(facade->getListAccount());
    ASSERT_TRUE(accounts && !failureOf(*accounts));
    EXPECT_EQ(std::get<ListAccountResponse>(*accounts).data->at(0).accountId, "a2");

    auto noNetwork = await(facade->updateNetworkSetting(std::nullopt, NetworkSetting{}));
    ASSERT_TRUE(noNetwork && failureOf(*noNetwork));
    EXPECT_EQ(text(*failureOf(*noNetwork)), "Network id not found");
    // The one request is the account list. The signed-out calls and the one without a network id
    // were all answered before anything was sent.
    EXPECT_EQ(cloud.requests().size(), 1u);

    cloud.on("/v1/users/u1/networks/n1/settings",
             FakeCloud::Reply{200, "application/json",
                              R"({"succeeded":true,"data":{"allowManagedAddress":true}})"});
    auto saved =
        await(facade->updateNetworkSetting(std::string("n1"), NetworkSetting::placeholder()));
    ASSERT_TRUE(saved && !failureOf(*saved));
    // The request sent false and the reply says true, so the answer is read from the cloud's reply
    // and is not an echo of what was passed in.
    EXPECT_EQ(std::get<NetworkSetting>(*saved).allowManagedAddress, true);
    EXPECT_FALSE(std::get<NetworkSetting>(*saved).allowDNSConfiguration);
    EXPECT_EQ(
        cloud.requests().back().body,
        R"({"managedAddress":"192.0.2.0/24","managedRoutes":"192.0.2.0/24\nvia gateway-node","allowManagedAddress":false,"allowAssignmentOfGlobalIPs":false,"allowDefaultRouterOverride":false,"allowDNSConfiguration":false})");
}
