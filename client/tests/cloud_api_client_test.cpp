// The cloud client against a fake cloud on loopback: headers, interceptors, time-outs and the
// fixed texts its errors become.
#include <gtest/gtest.h>

#include "client_test_env.h"
#include "cloud_road.h"
#include "domain/config/settings.h"
#include "fake_cloud.h"
#include "fake_zelvord_calls.h"
#include "infrastructure/core/api_constants.h"
#include "presentation/common/auth_interceptor.h"
#include "presentation/common/cloud_api_client.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/utils.h"
#include "presentation/common/zelvor_ffi/zelvor_ffi_impl.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"

using namespace std::chrono_literals;

namespace {

// The fallback of AppUtils::handleError. The cases below expect it for a 500 whose message is
// missing, empty or not a string, for 401, 403 and 503 whatever their body says, and for a
// badResponse that has no reply attached.
const QString kGeneric = QStringLiteral(
    "Sorry we are currently unable to service your request. Please try after some time.");

// Counts the GetSysInfo calls the fake daemon library has recorded. The device id is taken from
// that call's answer, so the count tells whether the client asked again or used the id it already
// had.
int sysInfoCalls() {
    return static_cast<int>(fakeZelvordCallsOf("GetSysInfo").size());
}

// The client, the fake cloud and the daemon object come from CloudRoad. Protected inheritance is
// enough, because each TEST_F body is a member of a class derived from this one.
class Cloud : public ::testing::Test, protected CloudRoad {
  protected:
    // An empty result from await is recorded as a failure but does not end the test. The caller
    // then gets a default HttpError, so that it can still inspect a result without touching an
    // empty optional.
    HttpResult post(const QString &path, std::optional<Json> body = std::nullopt) {
        auto result = await(client->post(ApiConstants::apiBaseUrl() + path, std::move(body)));
        EXPECT_TRUE(result.has_value());
        return result.value_or(HttpResult(HttpError{}));
    }
    // A successful reply turns into "<reply>", which equals none of the expected error texts. A
    // request that should have failed therefore shows up as a readable mismatch.
    static QString errorText(const HttpResult &result) {
        const auto *error = std::get_if<HttpError>(&result);
        return error ? AppUtils::handleError(*error) : QStringLiteral("<reply>");
    }

    // As a member of the derived class it is constructed after everything in CloudRoad and
    // destroyed before it.
    ScopedStore store;
};

}  // namespace

// Sends three requests through one client: signed out without a device id, signed in with one, and
// a GET that must reuse the id. The recorded requests are compared only at the end, in the order
// they were sent.
TEST_F(Cloud, RequestsCarryTheDefaultHeadersTheDeviceIdAndTheStoredToken) {
    // The keys stand as b before a on purpose: the dump below must give them back in the order
    // received, not sorted.
    cloud.on(
        "/v1/accounts/users/login",
        FakeCloud::Reply{200, "application/json", R"({"succeeded":true,"data":{"b":1,"a":2}})"});
    cloud.on("/v1/users/u1/accounts", FakeCloud::Reply{200, "text/plain", "plain text"});

    // Signed out, and the daemon knows no device id yet.
    FakeZelvordScript("GetSysInfo", R"({"deviceInfo":{"deviceName":"box"}})", 0, 0);
    const HttpResult first = post(QStringLiteral("/v1/accounts/users/login"),
                                  Json::parse(R"({"email":"a@x.io","password":"pw-SECRET"})"));
    // ASSERT rather than EXPECT, because the next lines dereference the pointer, which is null
    // when the result holds an error.
    const auto *reply = std::get_if<HttpResponse>(&first);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusCode, 200);
    EXPECT_EQ(json_record::dump(reply->data), R"({"succeeded":true,"data":{"b":1,"a":2}})");

    // The daemon now answers with an id: asked once more, then never again.
    FakeZelvordScript("GetSysInfo", R"({"deviceInfo":{"deviceId":"dev-1"}})", 0, 0);
    // Stored while the client already exists, so the token has to be read for each request and not
    // once when the client is built.
    StorageManager::saveData(QStringLiteral("userToken"), QStringLiteral("tokA"));
    // No body is given here, yet the loop below still expects the JSON content type on this
    // request.
    post(QStringLiteral("/v1/accounts/users/login"));
    const auto listed = await(client->get(QStringLiteral("/v1/users/u1/accounts")));  // relative
    ASSERT_TRUE(listed && std::holds_alternative<HttpResponse>(*listed));
    // A reply that is not JSON arrives as a JSON string holding the raw text instead of failing to
    // parse.
    EXPECT_EQ(std::get<HttpResponse>(*listed).data, Json("plain text"));
    // Two calls for three requests: the first got an answer without deviceId and kept nothing, the
    // second got dev-1, and the third used the id that was kept.
    EXPECT_EQ(sysInfoCalls(), 2);

    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto &r : requests) {
        EXPECT_EQ(r.header("accept"), "application/json");
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("x-client-type"), "DESKTOP");
        // This header appears only as a mark that the reachability test failed, as a later test
        // shows, so its absence is the normal case.
        EXPECT_EQ(r.header("isInternetAvailable"), std::nullopt);
    }
    EXPECT_EQ(requests[0].method, "POST");
    // The body must go out as the same text, with the key order of the parsed input.
    EXPECT_EQ(requests[0].body, R"({"email":"a@x.io","password":"pw-SECRET"})");
    EXPECT_EQ(requests[0].header("x-device-id"), std::nullopt);
    // Signed out, the header goes with an empty value (which the fake's parser drops).
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[1].header("x-device-id"), "dev-1");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer tokA");
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].path, "/v1/users/u1/accounts");
    EXPECT_EQ(requests[2].header("x-device-id"), "dev-1");
}

// Calls the interceptor directly with an empty continuation and reads the header from the
// exchange, because the fake cloud would not show an empty value.
TEST_F(Cloud, SignedOutTheAuthorizationHeaderIsSentEmpty) {
    HttpExchange exchange;
    AuthInterceptor().onRequest(exchange, [] {});
    ASSERT_EQ(exchange.request.headers.value("authorization"), QByteArray(""));
    StorageManager::saveData(QStringLiteral("userToken"), QStringLiteral("tokA"));
    // The same exchange passes through a second time, so the new token has to take the place of
    // the empty value set before.
    AuthInterceptor().onRequest(exchange, [] {});
    EXPECT_EQ(exchange.request.headers.value("authorization"), QByteArray("Bearer tokA"));
}

// The reachability test only informs: when it fails, the request still goes out, carries the
// header with "false", and its real reply reaches the caller.
TEST_F(Cloud, AFailedReachabilityTestMarksTheRequestButKeepsTheRealReply) {
    // A name the resolver refuses at once (an empty label), so that the test needs no DNS.
    AppSettings::set(QStringLiteral("cloud/reachabilityHost"),
                     QStringLiteral("unreachable..invalid"));
    // Establishes the precondition. Without it, a host name that did resolve would make the header
    // check below fail for an unclear reason.
    EXPECT_EQ(await(AppUtils::hasNetwork()), false);
    cloud.on("/v1/accounts/users/login",
             FakeCloud::Reply{200, "application/json", R"({"succeeded":true})"});
    const HttpResult result = post(QStringLiteral("/v1/accounts/users/login"), Json::object());
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
    EXPECT_EQ(std::get<HttpResponse>(result).statusCode, 200);
    EXPECT_EQ(std::get<HttpResponse>(result).data, Json::parse(R"({"succeeded":true})"));
    EXPECT_EQ(cloud.requests().at(0).header("isInternetAvailable"), "false");

    // The counter-check: with a host that resolves, the same function answers true, so the false
    // above came from the host name.
    AppSettings::set(QStringLiteral("cloud/reachabilityHost"), QStringLiteral("localhost"));
    EXPECT_EQ(await(AppUtils::hasNetwork()), true);
}

// Each row gives a reply and the text the user gets for it. 400 and 404 have texts of their own,
// and a 500 shows the server's message if that is a non-empty string. The 403 row proves that a
// message alone is not enough, since "forbidden" is not shown.
TEST_F(Cloud, ErrorRepliesBecomeFixedTexts) {
    struct Case {
        int status;
        const char *contentType;
        const char *body;
        QString text;
    };
    const std::vector<Case> cases = {
        {400, "application/json", "{}", "Something went wrong please try after some time"},
        {404, "application/json", "{}", "The server can not find the requested resource."},
        {500, "application/json", R"({"succeeded":false,"message":"Account locked"})",
         "Account locked"},
        {500, "text/html", "<html>oops</html>", kGeneric},
        {500, "application/json", R"({"succeeded":false})", kGeneric},
        {500, "application/json", R"({"message":7})", kGeneric},
        {500, "application/json", R"({"message":""})", kGeneric},
        {403, "application/json", R"({"message":"forbidden"})", kGeneric},
        {503, "text/plain", "busy", kGeneric},
    };
    for (const Case &c : cases) {
        // Every row uses the same path, so the reply registered last has to be the one that
        // answers.
        cloud.on("/v1/x", FakeCloud::Reply{c.status, c.contentType, c.body});
        const HttpResult result = post(QStringLiteral("/v1/x"));
        EXPECT_EQ(errorText(result), c.text) << c.status << " " << c.body;
        const auto *error = std::get_if<HttpError>(&result);
        // Stops here on a missing reply, since the next line dereferences it. The status must
        // survive beside the fixed text, because other code may need to tell the cases apart.
        ASSERT_TRUE(error && error->response);
        EXPECT_EQ(error->response->statusCode, c.status);
    }
}

TEST_F(Cloud, TransportFailuresAndTimeOuts) {
    // Replaces the fixture's client by one with short limits. The second value is the wait for the
    // reply, as the receive time-out below shows; the first stays generous so that connecting on
    // loopback does not run into it.
    client = std::make_unique<CloudApiClient>(*zelvord, CloudApiTimeouts{2s, 150ms});
    // The reply would come long after the 150 ms, however slowly this machine runs.
    cloud.on("/v1/slow", FakeCloud::Reply{200, "application/json", "{}", 30000});
    EXPECT_EQ(errorText(post(QStringLiteral("/v1/slow"), Json::object())),
              QStringLiteral("Receive timeout in connection with API server"));

    // Nobody listens on the port of a closed server: no connection is made.
    std::string closedUrl;
    {
        // The inner scope destroys the server while its address lives on in closedUrl. The port
        // was really in use a moment ago and now refuses connections.
        FakeCloud closed;
        closedUrl = closed.baseUrl();
    }
    // Goes to the client directly with an absolute URL, since the fixture's post() would put the
    // configured base URL in front.
    auto refused = await(client->get(QString::fromStdString(closedUrl) + QStringLiteral("/v1/x")));
    ASSERT_TRUE(refused);
    // The type is checked as well as the text, because connectionError and connectionTimeout share
    // one text and the text alone could not tell them apart.
    EXPECT_EQ(std::get<HttpError>(*refused).type, HttpError::Type::connectionError);
    EXPECT_EQ(errorText(*refused), QStringLiteral("Connection timeout with API server"));

    // Every kind has its text.
    const std::vector<std::pair<HttpError::Type, QString>> kinds = {
        {HttpError::Type::connectionTimeout, "Connection timeout with API server"},
        {HttpError::Type::sendTimeout, "Send timeout in connection with API server"},
        {HttpError::Type::receiveTimeout, "Receive timeout in connection with API server"},
        {HttpError::Type::badCertificate, "Bad certificate"},
        {HttpError::Type::cancel, "Request to API server was cancelled"},
        {HttpError::Type::connectionError, "Connection timeout with API server"},
        {HttpError::Type::unknown, "Unkown error occurred"},
        {HttpError::Type::badResponse, kGeneric},  // no reply attached
    };
    for (const auto &[type, text] : kinds)
        EXPECT_EQ(AppUtils::handleError(HttpError{type, std::nullopt, {}}), text);
}

// A 401 ends the session the request was sent in: B's, also when the user switched to A while
// the reply was on its way.
TEST_F(Cloud, Status401DropsTheSessionOfTheRequestsUser) {
    for (const bool switchMeanwhile : {false, true}) {
        SCOPED_TRACE(switchMeanwhile ? "switched to A meanwhile" : "B current throughout");
        // B is saved last and thereby becomes the current user. The second round saves both again,
        // because the first one ended with B's session dropped.
        for (const char *id : {"A", "B"}) {
            User u;
            u.userId = id;
            u.token = std::string("tok") + id;
            u.accountId = std::string("acc") + id;
            StorageManager::saveUserSession(u);
        }
        // The 300 ms delay leaves time to switch the user between the arrival of the request and
        // its 401.
        cloud.on("/v1/users/B/accounts",
                 FakeCloud::Reply{401, "application/json", R"({"message":"expired"})", 300});
        LogCapture log;
        // Requests of the first round are still recorded in the second, so the wait below compares
        // with this count and not with zero.
        const size_t before = cloud.requests().size();
        auto reply = client->get(ApiConstants::withValues(ApiConstants::listAccount(), {"B"}));
        if (switchMeanwhile) {
            // Switching only after the fake has the request guarantees that it was sent with tokB.
            // An earlier switch could send tokA, and the test would then check a different case.
            ASSERT_TRUE(spinUntil([&] { return cloud.requests().size() > before; }));
            StorageManager::switchUser(QStringLiteral("A"));
        }
        const auto result = await(reply);
        ASSERT_TRUE(result);
        EXPECT_EQ(errorText(*result), kGeneric);
        EXPECT_EQ(cloud.requests().back().header("authorization"), "Bearer tokB");
        // Both rounds must end alike. Without a switch, dropping B makes A current; with one, A is
        // already current and must not lose its session to a 401 that answers B's request.
        EXPECT_EQ(StorageManager::getCurrentUser(), QStringLiteral("A"));
        EXPECT_EQ(StorageManager::readData(QStringLiteral("userToken")), QStringLiteral("tokA"));
        ASSERT_EQ(StorageManager::getMultiUsers().size(), 1u);
        EXPECT_EQ(StorageManager::getMultiUsers()[0].value("userId", ""), "A");
        // Covers the log of the whole round, from before the request was sent until after the
        // session was dropped.
        for (const char *secret : {"tokA", "tokB"})
            EXPECT_FALSE(log.anyContains(QString::fromLatin1(secret)));
    }
}

TEST(ApiConstants, PathsFollowTheConfiguredBaseUrl) {
    // The trailing slash must go, or every path appended below would begin with a double slash.
    AppSettings::set(QStringLiteral("cloud/apiBaseUrl"),
                     QStringLiteral("https://api.test.example/"));
    EXPECT_EQ(ApiConstants::apiBaseUrl(), QStringLiteral("https://api.test.example"));
    EXPECT_EQ(ApiConstants::withValues(ApiConstants::network(), {"acc1", "u1"}),
              QStringLiteral("https://api.test.example/v1/accounts/acc1/users/u1/network-conf"));
    // The value "n%s" itself looks like a placeholder. Values must be filled in without scanning
    // inserted text again: u1 takes the first place, n%s the second, and its %s stays as it is.
    EXPECT_EQ(ApiConstants::withValues(ApiConstants::networkSettings(), {"u1", "n%s"}),
              QStringLiteral("https://api.test.example/v1/users/u1/networks/n%s/settings"));
    EXPECT_EQ(ApiConstants::loginByAccessCode(),
              QStringLiteral("https://api.test.example/v1/accounts/users/login-by-access-code"));
    EXPECT_EQ(ApiConstants::logout(QStringLiteral("acc1"), QStringLiteral("u1")),
              QStringLiteral("https://api.test.example/v1/accounts/acc1/users/u1/logout"));
    // The overrides are static state shared by the whole process and would otherwise still be set
    // in tests that run later.
    AppSettings::resetOverrides();
}
