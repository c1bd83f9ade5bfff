// Sign-in, verification codes, sign-out and switching, the network list, member registration
// and the device report, each through the client side of its worker: the daemon's local API
// and the mock cloud run in this test process (the unit-test fixtures), on free ports, with
// the sample files in a temporary working directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api_session.h"
#include "in_process_host.h"
#include "local_data.h"
#include "misc_util.h"
#include "sanitizer.h"
#include "session.h"
#include "ssl_data.h"
#include "v1/http_worker_codes.h"
#include "v1/http_worker_devices.h"
#include "v1/http_worker_list.h"
#include "v1/http_worker_login.h"
#include "v1/http_worker_logout.h"
#include "v1/http_worker_mocks.h"
#include "v1/http_worker_register_member.h"
#include "v1/http_worker_switch.h"
#include "zelvor_task.h"
#include "zelvord_facade.h"

namespace zelvor {
namespace {

// Drives the client-side calls in process and compares each answer with the state it leaves
// behind: the session, the key file or the reports the mock cloud received. Fixtures prepares the
// working directory, the certificates and the servers once for the whole run. The test class
// SignIn then empties the session around each test. Three things are shared across the process:
// the session, the key store with its file, and MockLocalData::mock_json_, which dictates the mock
// cloud's next reply. The key store is not reset between tests, so keys given to a user stay there
// until a test discards them. Many tests are tables, and in several of them a row starts from the
// state the previous row left.
constexpr const char *kCode = "570239";   // the code the mock cloud accepts
constexpr const char *kPassword = "318";  // the password of the numbered mock users
// Must match the key the mock cloud accepts: the table below expects "success" for it and
// "accessKeyId error" for any other non-empty text.
constexpr const char *kAccessKey = "vortexNibs_plank4";

// The network ids the mock cloud lists for a mock user.
std::vector<std::string> MockNetworkIds(const std::string &email) {
    // Asks the mock worker object directly instead of sending a request, so nobody has to be
    // signed in. The reply goes through fromListNetworks, and the ids come back in the order the
    // reply lists them.
    std::vector<std::string> ids;
    for (const Network &network : fromListNetworks(
             HttpWorkerListMock().MakeResponse(email, false, json{{"accountId", "acc"}})))
        ids.push_back(network.networkId);
    return ids;
}

// Keys (as after an earlier registration) for a user whose registration the mock cloud does
// not serve, so that its sign-in has nothing left to register.
void GiveKeys(const std::string &userId, const std::string &email) {
    // The keys are made in memory first, then saved, and Init comes last. Calling Init before
    // SaveData would start the store again from a file that does not hold the new keys yet.
    LocalData::MakeLocalKeys(userId, MockNetworkIds(email));
    GetLocalDataPtr()->SaveData();
    GetLocalDataPtr()->Init();
}

// GoogleTest runs SetUp once before the first test and TearDown once after the last. The order in
// SetUp matters: directory and certificates first, then the endpoints, then the servers, then the
// key store, and keys for the two users only when the store exists.
class Fixtures : public ::testing::Environment {
  public:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/zelvor-signin-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The tests read samples several folders down, such as
        // zelvor-proto/webserver/networks/query/response.json. Without the recursive option the
        // copy would leave out the subdirectories.
        std::filesystem::copy(std::string(ZELVOR_SOURCE_DIR) + "/src/zelvordlib/zelvor-proto",
                              dir_ + "/zelvor-proto", std::filesystem::copy_options::recursive);
        std::filesystem::current_path(dir_);
        SslSettings settings = SslSettings::InFolder(dir_ + "/tls");
        // The certificates are made here, so the client side has to accept the test's own CA as
        // the cloud's CA; otherwise its calls to the mock cloud would fail at the TLS handshake.
        settings.cloudCaFile = settings.caCertFile;
        SetSslSettings(settings);
        ASSERT_EQ(MakeSslMaterial(settings), "");
        // Port 0 lets the system choose a free port when a server binds. Both endpoints must be
        // set before TestSetUp, which brings up the servers that use them.
        ApiEndpoints::SetLocalPort(0);
        ApiEndpoints::SetCloud("127.0.0.1", 0);
        ASSERT_TRUE(TestSetUp());
        InitLocalData();
        GiveKeys("u001", "user1");  // the access-key user
        GiveKeys("u003", "user3");  // the access-code user
    }
    // The servers stop before their files go, and the process leaves the directory before deleting
    // it. The error_code overloads make a failed clean-up silent instead of throwing out of
    // TearDown.
    void TearDown() override {
        TestTearDown();
        std::error_code ec;
        std::filesystem::current_path("/", ec);
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

// Base of the tests. It clears the session before and after each one, and the reply override
// before each one, so a test that fails half-way leaves neither a signed-in user nor a forced
// reply to the next. Keys in the store survive on purpose: the access-key and access-code users
// depend on those from Fixtures.
class SignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        Session::ClearSessionData();
        MockLocalData::mock_json_.clear();
    }
    void TearDown() override { Session::ClearSessionData(); }

    // A password sign-in through the daemon with extra body keys for the mock cloud (the
    // second-factor flags and "sendEmailError" and the like).
    static json LoginWith(const std::string &email, json extra = json::object()) {
        json body{{"email", email}, {"password", kPassword}, {"isSwitchUser", false}};
        // update overwrites equal keys, so a caller may replace a default such as "isSwitchUser"
        // as well as add new ones.
        body.update(extra);
        HttpWorkerLoginD worker;
        return worker.Request(body);
    }
    // The second-factor part of a sign-in body. The flags say which codes the mock cloud asks for,
    // and the access code goes along whatever the flags are.
    static json Mfa(bool email, bool sms, bool app) {
        return json{{"accessCode", "AC-9"},
                    {"emailAuthEnabled", email},
                    {"smsAuthEnabled", sms},
                    {"appAuthEnabled", app}};
    }
    // Shortens the three pending flags to letters in the order the codes are asked for: e-mail and
    // SMS owed gives "es", all three give "esa". The empty string means that nothing is owed,
    // which is also what a signed-out session gives, so the tests check IsLogin beside it.
    static std::string Pending() {
        User user = Session::GetUser();
        return std::string(user.emailAuthRequired ? "e" : "") + (user.smsAuthRequired ? "s" : "") +
               (user.appAuthRequired ? "a" : "");
    }
};

// Each row signs in by one way from an empty session and checks the answer together with what the
// session kept. A sign-in that still owes codes counts as signed in, with its letters in
// "pending"; one that is refused or undone must leave no user at all.
TEST_F(SignIn, PasswordAccessKeyAndCodeTable) {
    struct Case {
        const char *name;
        std::function<json()> call;
        std::string message;
        bool signedIn;
        std::string pending;
        std::vector<std::string> keys;     // present in the answer
        std::vector<std::string> missing;  // absent from the answer
    };
    const Case cases[] = {
        {"password",
         [] { return LoginJsonD("user100", kPassword, ""); },
         "success",
         true,
         "",
         {"user", "deviceStatus", "data"},
         {"isNoErrorLog"}},
        {"wrong password",
         [] { return LoginJsonD("user100", "999", ""); },
         "[Server message]",
         false,
         "",
         {},
         {"user"}},
        {"unknown user",
         [] { return LoginJsonD("nobody", kPassword, ""); },
         "User not found",
         false,
         "",
         {},
         {}},
        {"no e-mail",
         [] { return LoginJsonD("", kPassword, ""); },
         "Email required",
         false,
         "",
         {},
         {}},
        {"no password",
         [] { return LoginJsonD("user100", "", ""); },
         "Password required",
         false,
         "",
         {},
         {}},
        // The cloud accepted the password, the list's registration did not: undone.
        {"list fails",
         [] { return LoginJsonD("user2", kPassword, ""); },
         "Error from server",
         false,
         "",
         {},
         {"user"}},
        {"e-mail code",
         [] { return LoginWith("user100", Mfa(true, false, false)); },
         "Email auth required",
         true,
         "e",
         {"user", "sentEmail", "isNoErrorLog"},
         {"sentSms"}},
        {"e-mail then SMS code",
         [] { return LoginWith("user100", Mfa(true, true, false)); },
         "Email auth required",
         true,
         "es",
         {"sentEmail"},
         {"sentSms"}},
        {"SMS code",
         [] { return LoginWith("user100", Mfa(false, true, false)); },
         "Sms auth required",
         true,
         "s",
         {"sentSms", "isNoErrorLog"},
         {"sentEmail"}},
        {"app code",
         [] { return LoginWith("user100", Mfa(false, false, true)); },
         "App auth required",
         true,
         "a",
         {"isNoErrorLog"},
         {"sentEmail", "sentSms"}},
        {"codes owed on the app",
         [] {
             // These are the flags of the "SMS code" row, which leaves the user signed in with "s"
             // pending. The one extra key turns the same request into a refusal that signs nobody
             // in.
             json extra = Mfa(false, true, false);
             extra["smsAuthPending"] = true;
             return LoginWith("user100", extra);
         },
         "Please complete MFA on APP",
         false,
         "",
         {},
         {}},
        // The first code could not be sent: not a pending step, so the sign-in is undone.
        {"e-mail code not sent",
         [] {
             // Differs from the "e-mail code" row only by the added key. There the answer carries
             // "isNoErrorLog" and the user stays; here the flag must be missing, since a failed
             // send is a real error.
             json extra = Mfa(true, false, false);
             extra["sendEmailError"] = true;
             return LoginWith("user100", extra);
         },
         "Failed to send email verification codes",
         false,
         "",
         {},
         {"isNoErrorLog"}},
        {"access key",
         [] { return LoginByAccessKeyId(kAccessKey); },
         "success",
         true,
         "",
         {"user"},
         {"deviceStatus"}},
        {"wrong access key",
         [] { return LoginByAccessKeyId("other"); },
         "accessKeyId error",
         false,
         "",
         {},
         {}},
        {"empty access key",
         [] { return LoginByAccessKeyId(""); },
         "accessKeyId required",
         false,
         "",
         {},
         {}},
        {"access code signed out",
         [] { return HttpWorkerLoginByAccessCodeD().RequestVector({}); },
         "Login required",
         false,
         "",
         {},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Most rows sign in user100. Without this the second of them would be answered "User login
        // already" instead of its own result.
        Session::ClearSessionData();
        json answer = c.call();
        // The answer is deliberately not const: operator[] on a missing key then yields null, and
        // the comparison fails with the dump printed, where a const json must not be asked for an
        // absent key.
        EXPECT_EQ(answer["message"], c.message) << answer.dump();
        // The client side's own refusals never left a daemon, which is where the flag is set.
        if (c.message != "Email required" && c.message != "Password required") {
            // "succeeded" is true for the message "success" alone. An answer such as "Email auth
            // required" therefore carries false although the session holds the user.
            EXPECT_EQ(answer["succeeded"], c.message == "success");
        }
        EXPECT_EQ(Session::IsLogin(), c.signedIn);
        EXPECT_EQ(Pending(), c.pending);
        for (const auto &key : c.keys) EXPECT_TRUE(answer.contains(key)) << key;
        for (const auto &key : c.missing) EXPECT_FALSE(answer.contains(key)) << key;
        if (answer.contains("isNoErrorLog")) {
            EXPECT_EQ(answer["isNoErrorLog"], "YES");
        }
        // The user leaves the daemon without its secrets.
        if (answer.contains("user")) {
            EXPECT_FALSE(answer["user"].contains("token"));
            EXPECT_FALSE(answer["user"].contains("accessCode"));
        }
    }
}

TEST_F(SignIn, PasswordSignInRegistersTheListedNetworks) {
    // user101 has the user id u00101, by which the key file and the key store are searched below.
    json answer = LoginJsonD("user101", kPassword, "");
    ASSERT_EQ(answer["message"], "success") << answer.dump();
    EXPECT_EQ(answer["deviceStatus"], 2);
    EXPECT_EQ(answer["user"]["email"], "user101");
    // The listed network got keys, and the ids the cloud gave them are in the file.
    json conf = json::parse(ReadFile(LocalDataFile::GetConfigFilePath()));
    std::vector<std::string> nodes;
    for (const auto &user : conf["users"])
        if (user["userId"] == "u00101")
            for (const auto &network : user["networks"]) nodes.push_back(network["nodeId"]);
    // Comparing the whole list also catches a network written twice, which a search for "7011"
    // would let through.
    EXPECT_EQ(nodes, (std::vector<std::string>{"7011"}));
    // And this device's member record joined each session network's members.
    for (const auto &network : Session::GetNetworks("")) {
        const NodeKeys keys = LocalData::GetNodeKeys("u00101", network->networkId);
        // An assertion that ends the test, because back() on an empty vector is undefined. The
        // device's own record is looked for at the end of the list, which is where registration
        // appends it.
        ASSERT_FALSE(network->memberConf.empty());
        EXPECT_EQ(network->memberConf.back().channelPublicKey, keys.channelPublicKey);
    }
}

// A refused sign-in normally clears what it began. When the refusal is "User login already", that
// clean-up must not touch the existing user, so the session is checked after the refusal, before
// the switch flag is tried.
TEST_F(SignIn, SecondSignInOfTheSameUserKeepsIt) {
    ASSERT_EQ(LoginJsonD("user100", kPassword, "")["message"], "success");
    json again = LoginJsonD("user100", kPassword, "");
    EXPECT_EQ(again["message"], "User login already");
    // Nothing of the signed-in user is undone.
    EXPECT_TRUE(Session::IsLogin());
    EXPECT_EQ(Session::GetUser().email, "user100");
    EXPECT_EQ(Session::GetLoginUsers().size(), 1u);
    // With the switch flag there is no duplicate check: the user is signed in anew.
    EXPECT_EQ(LoginJsonD("user100", kPassword, "isSwitchUser")["message"], "success");
}

TEST_F(SignIn, ARewrittenCodeReplyIsCheckedBeforeSigningIn) {
    // "Codes still owed" with a user lacking its token: refused, nobody signed in.
    MockLocalData::mock_json_ =
        R"({"code":1,"message":"Unfulfilled MFA authentication","succeeded":false,)"
        R"("data":{"userId":"u9","email":"x","createdTime":1,"emailAuthEnabled":true}})";
    // The forced reply says that codes are owed, which alone would keep the user as pending. Its
    // user has no token, so the field check has to run first; signing in before checking would
    // leave "x" in the session.
    json answer = LoginWith("x", Mfa(true, false, false));
    EXPECT_EQ(answer["message"], "No field: token");
    EXPECT_TRUE(Session::IsLogout());
}

// Walks one sign-in that owes all three codes to its end. The steps also try what must not work on
// the way: another sign-in, other workers, a code out of turn, and blank or wrong codes.
TEST_F(SignIn, CodesInTheOrderTheFlagsAsk) {
    json first = LoginWith("user100", Mfa(true, true, true));
    ASSERT_EQ(first["message"], "Email auth required");
    struct Step {
        const char *name;
        std::function<json()> call;
        std::string message;
        std::string pending;  // after the step
    };
    // The rows form one sequence and cannot be reordered. "pending" stays "esa" through the
    // refusals and the repeated e-mail, and then loses a letter with each accepted code: "sa",
    // "a", and finally the empty string.
    const Step steps[] = {
        {"new sign-in while a code is owed", [] { return LoginJsonD("user101", kPassword, ""); },
         "Email auth required", "esa"},
        {"other workers wait", [] { return GetLoginUserD(); }, "Email auth required", "esa"},
        {"pending query", [] { return HttpWorkerAuthSendD().Request(json::object()); },
         "Email auth required", "esa"},
        {"SMS before e-mail", [] { return SendSmsD(); }, "Not MFA SMS pending", "esa"},
        {"e-mail code again", [] { return SendEmailD(); }, "success", "esa"},
        {"blank code", [] { return CheckEmailCodeD("   "); }, "Verification code required", "esa"},
        {"wrong code", [] { return CheckEmailCodeD("1"); }, "Email code error", "esa"},
        {"e-mail code", [] { return CheckEmailCodeD(kCode); }, "Sms auth required", "sa"},
        {"e-mail no longer owed", [] { return SendEmailD(); }, "Not MFA Email pending", "sa"},
        {"SMS code", [] { return CheckSmsCodeD(kCode); }, "App auth required", "a"},
        // The last code completes the sign-in with the access code (the mock's user3).
        {"app code", [] { return CheckAppCodeD(kCode); }, "success", ""},
        {"pending query when done", [] { return HttpWorkerAuthSendD().Request(json::object()); },
         "success", ""},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        json answer = s.call();
        EXPECT_EQ(answer["message"], s.message) << answer.dump();
        EXPECT_EQ(Pending(), s.pending);
        // Holds after every step, the refused ones included: a wrong code costs neither the
        // session nor the step that is pending.
        EXPECT_TRUE(Session::IsLogin());
    }
    // The sign-in began as user100 but ends as user3, because the last step takes its user from
    // the access-code reply. That user's registration is not served by the mock cloud, so this
    // step relies on the keys Fixtures gave to u003.
    User done = Session::GetUser();
    EXPECT_EQ(done.email, "user3");
    EXPECT_TRUE(done.IsMfaDone());
    EXPECT_FALSE(done.IsUnfulfilledMfaWhenLogin());
}

TEST_F(SignIn, AcceptedEmailCodeSendsTheSmsCode) {
    ASSERT_EQ(LoginWith("user100", Mfa(true, true, false))["message"], "Email auth required");
    // Uses the worker itself to look at its raw answer: accepting the e-mail code sends the SMS
    // code in the same call, and "sentSms" reports it. The accepted code is kept in the session's
    // user.
    HttpWorkerEmailCheckD check;
    json answer = check.RequestVector({kCode});
    EXPECT_EQ(answer["message"], "Sms auth required");
    EXPECT_EQ(answer["sentSms"], true);
    EXPECT_FALSE(answer.contains("isNoErrorLog"));
    EXPECT_EQ(Session::GetUser().emailAuthCode, kCode);
}

// Each row brings the session into a state and then runs the sign-out worker directly, without the
// facade's switch to a remaining user. "deviceStatus" may appear only if the cloud took the
// report, so it is missing when codes are still owed.
TEST_F(SignIn, SignOutTable) {
    struct Case {
        const char *name;
        std::function<void()> before;
        std::string message;
        bool signedInAfter;
        bool deviceReported;
    };
    const Case cases[] = {
        {"signed out", [] {}, "No account login now", false, false},
        {"one user", [] { ASSERT_EQ(LoginJsonD("user100", kPassword, "")["message"], "success"); },
         "success", false, true},
        {"codes owed", [] { LoginWith("user100", Mfa(false, false, true)); }, "success", false,
         false},
        // The device report is refused: logged, and the sign-out goes on without naming it.
        {"device report refused",
         [] {
             ASSERT_EQ(LoginJsonD("user100", kPassword, "")["message"], "success");
             // Set after the sign-in, not before it; otherwise the sign-in's own requests would
             // get the refusal and there would be no user to sign out.
             MockLocalData::mock_json_ = R"({"code":1,"message":"refused","succeeded":false})";
         },
         "success", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session::ClearSessionData();
        c.before();
        HttpWorkerLogoutD logout;
        json answer = logout.RequestVector({});
        EXPECT_EQ(answer["message"], c.message) << answer.dump();
        EXPECT_EQ(Session::IsLogin(), c.signedInAfter);
        EXPECT_EQ(answer.contains("deviceStatus"), c.deviceReported);
        // SetUp empties the override only between tests, so the loop has to do it between rows.
        MockLocalData::mock_json_.clear();
    }
}

TEST_F(SignIn, TwoUsersSwitchingAndSigningOut) {
    ASSERT_EQ(LoginJsonD("user100", kPassword, "")["message"], "success");
    ASSERT_EQ(AddUserD("user101", kPassword)["message"], "success");
    json users = ListUserD();
    ASSERT_EQ(users["message"], "success");
    ASSERT_EQ(users["users"].size(), 2u);
    // Adding a user also makes it the current one, so the table below starts on user101.
    EXPECT_EQ(users["currentEmail"], "user101");
    for (const auto &user : users["users"]) EXPECT_FALSE(user.contains("token"));

    struct Case {
        std::string key;
        std::string message;
        std::string current;
    };
    // The rows build on each other. Three refusals leave user101 current, position "1" moves to
    // user100, and the user id "u00101" moves back, so user101 is the one signed out below. A key
    // can thus be a position counted from 1, an e-mail or a user id.
    const Case cases[] = {
        {"", "Email or Index required", "user101"},
        {"9", "Email or Index is not available", "user101"},
        {"user101", "Current is user101 already", "user101"},
        {"1", "success", "user100"},  // positions follow the e-mail order
        {"u00101", "success", "user101"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(SwitchUserD(c.key)["message"], c.message);
        EXPECT_EQ(Session::GetUser().email, c.current);
    }

    // The cloud signs the current user out; the session stays on it until the caller
    // switches, and the list shows the other user only.
    HttpWorkerLogoutD logout;
    json out = logout.RequestVector({});
    EXPECT_EQ(out["message"], "success");
    EXPECT_EQ(out["deviceStatus"], 4);
    EXPECT_TRUE(Session::IsLogin());
    json left = ListUserD();
    ASSERT_EQ(left["users"].size(), 1u);
    EXPECT_EQ(left["users"][0]["email"], "user100");
    // "currentEmail" can name a user that the list no longer holds, so code that looks up the
    // current user in "users" must cope with not finding it.
    EXPECT_EQ(left["currentEmail"], "user101");

    // The facade's sign-out switches to the remaining user and says so.
    ASSERT_EQ(AddUserD("user101", kPassword)["message"], "success");
    // user101 was added again and is current, so this signs out that user and leaves user100.
    // Unlike the worker call above, the facade does not leave the session on the user that has
    // gone.
    json facade = LogoutJsonD();
    EXPECT_EQ(facade["message"], "success") << facade.dump();
    EXPECT_EQ(facade["IsSwitchUserOK"], true);
    EXPECT_EQ(Session::GetUser().email, "user100");
}

TEST_F(SignIn, AccountSwitchTable) {
    ASSERT_EQ(LoginJsonD("user100", kPassword, "")["message"], "success");
    // user100's accounts: 1 "user100_account" (e-mail user100), 2 "user1002_account".
    struct Case {
        const char *name;
        std::string key;
        std::string override;
        std::string message;
        std::string accountAfter;
    };
    // One sign-in serves all rows, so "accountAfter" of a row is the start of the next. "by
    // position" moves to user1002_account, which the "current" row then refuses, and refused
    // switches leave it in place. The row "another account returned" has to stay last: it ends
    // with the session on "elsewhere", an account outside the two listed above.
    const Case cases[] = {
        {"empty", "", "", "switchToAccountKey required", "accu00100"},
        {"unknown", "9", "", "Can not find accountId", "accu00100"},
        {"by position", "2", "", "success", "user1002_account"},
        {"current", "user1002_account", "", "Sorry, this is the current account",
         "user1002_account"},
        {"refused", "1", R"({"code":1,"message":"no","succeeded":false})", "[switch-account] no",
         "user1002_account"},
        {"reply without a user", "1", R"({"code":1,"message":"success","succeeded":true})",
         "[switch-account] No field: data", "user1002_account"},
        {"by e-mail", "user100", "", "success", "user100_account"},
        {"another account returned", "2",
         R"({"code":1,"message":"success","succeeded":true,"data":{"userId":"u00100",)"
         R"("email":"user100","createdTime":1,"token":"t","accountId":"elsewhere"}})",
         "[switch-account] Incorrect AccountId", "elsewhere"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned on every row, so one row's forced reply cannot answer the next row's request.
        MockLocalData::mock_json_ = c.override;
        json answer = SwitchAccountD(c.key);
        EXPECT_EQ(answer["message"], c.message) << answer.dump();
        EXPECT_EQ(Session::GetUser().accountId, c.accountAfter);
        if (c.message == "success") {
            EXPECT_EQ(answer["switchToAccountId"], c.accountAfter);
            EXPECT_EQ(answer["user"]["accountId"], c.accountAfter);
            EXPECT_TRUE(answer.contains("data"));  // the new account's network list
        }
    }
}

TEST_F(SignIn, CurrentUserWithoutSecrets) {
    // Runs before the sign-in on purpose: the fixture has just cleared the session, and the call
    // must be refused instead of answering with an empty user.
    EXPECT_EQ(GetLoginUserD()["message"], "Login required");
    ASSERT_EQ(LoginJsonD("user100", kPassword, "")["message"], "success");
    json answer = GetLoginUserD();
    EXPECT_EQ(answer["user"]["email"], "user100");
    EXPECT_EQ(answer["user"]["accounts"].size(), 2u);
    EXPECT_FALSE(answer["user"].contains("token"));
    EXPECT_FALSE(answer["user"].contains("accessCode"));
}

// Feeds reply texts straight to the list worker's check, with no server and no session involved.
// The pieces below form a minimal valid reply, and each failing row spoils one thing in it, so the
// message shows which check caught it.
TEST_F(SignIn, ListReplyCheckTable) {
    json member{{"userId", "u"},
                {"nodeId", "n"},
                {"ipv4", "10.0.0.2"},
                {"ipv6", "fd::2"},
                {"ipv4Netmask", "255.0.0.0"},
                {"ipv6PrefixLen", 64},
                {"port", 9000},
                {"channelPublicKey", "ab"}};
    json index{{"nodeId", "i"}, {"ipv4", "10.0.0.1"}, {"ipv6", "fd::1"}, {"port", 9001}};
    // update replaces a top-level key as a whole: a change with "memberConf" puts a new list in
    // place of the default one and does not merge into it.
    auto network = [&](json change) {
        json n{{"networkId", "n1"},
               {"networkName", "one"},
               {"indexConf", json::array({index})},
               {"memberConf", json::array({member})}};
        n.update(change);
        return n;
    };
    auto reply = [](json data) {
        return json{{"code", 1}, {"message", "success"}, {"succeeded", true}, {"data", data}}
            .dump();
    };
    // A record with only one of the two proxy ports must be refused; the copy made from it adds
    // the second port and must pass. Records with neither port are covered by the plain member.
    json proxyOnly = member;
    proxyOnly["httpProxyPort"] = 8080;
    json bothProxies = proxyOnly;
    bothProxies["socksProxyPort"] = 1080;
    json badDomains = member;
    badDomains["proxyDomains"] = "x";
    json noPort = index;
    noPort.erase("port");
    struct Case {
        const char *name;
        std::string text;
        std::string message;
    };
    // Mind the braces of the json library: {proxyOnly} makes an array with one element, while
    // {{"a", 1}} makes an object because its inner list is a pair starting with a string. The
    // "member list not a list" row depends on that difference.
    const Case cases[] = {
        {"bare array", reply(json::array({network(json::object())})), "success"},
        {"object form", reply(json{{"networkConf", json::array({network(json::object())})}}),
         "success"},
        {"no members", reply(json::array({network({{"memberConf", json::array()}})})), "success"},
        {"both proxy ports", reply(json::array({network({{"memberConf", {bothProxies}}})})),
         "success"},
        {"no data", R"({"code":1,"message":"success","succeeded":true})", "No field: data"},
        {"data not a list", reply("x"), "Field must be array: data"},
        {"empty name", reply(json::array({network({{"networkName", ""}})})),
         "Field cannot be empty: networkName"},
        {"no index", reply(json::array({network({{"indexConf", json::array()}})})),
         "Array cannot be empty: indexConf"},
        {"no member list", reply(json::array({[&] {
             // update can add or replace a key but not remove one, so the missing list needs an
             // erase on a copy.
             json n = network(json::object());
             n.erase("memberConf");
             return n;
         }()})),
         "No field: memberConf"},
        {"member list not a list", reply(json::array({network({{"memberConf", {{"a", 1}}}})})),
         "Field must be array: memberConf"},
        {"index port", reply(json::array({network({{"indexConf", {noPort}}})})), "No field: port"},
        {"one proxy port", reply(json::array({network({{"memberConf", {proxyOnly}}})})),
         "proxyPort and socksPort both should be 0 or not be 0"},
        {"proxy domains", reply(json::array({network({{"memberConf", {badDomains}}})})),
         "Field must be array: proxyDomains"},
        {"not json", "<html>", "Bad response format: <html>"},
        {"refusal passes unchecked", R"({"code":1,"message":"no","succeeded":false})", "no"},
    };
    HttpWorkerList list;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json checked = list.checkResponse(c.text, false);
        EXPECT_EQ(checked["message"], c.message) << checked.dump();
        // A reply that passes is handed on unchanged.
        if (c.message == "success") {
            EXPECT_EQ(checked, json::parse(c.text));
        }
    }
}

TEST_F(SignIn, ListRequestsAndTheCache) {
    // The client body of the two parameters the cached list is asked with.
    json body = HttpWorkerList::MakeClientRequest({"", "isLoadingCache"});
    EXPECT_EQ(body["email"], "");
    EXPECT_EQ(body["exParams"], json::array({"", "isLoadingCache"}));
    EXPECT_EQ(body["isLoadingCache"], true);
    EXPECT_FALSE(HttpWorkerList::MakeClientRequest({"a", "other"}).contains("isLoadingCache"));
    EXPECT_FALSE(HttpWorkerList::MakeClientRequest({"a"}).contains("isLoadingCache"));

    // Built from the key store: every version empty; a user without keys lists nothing.
    json stored = HttpWorkerList::MakeNetworkListRequest("u001", {});
    // The two networks come from the keys that Fixtures gave to u001. The call reads the store by
    // user id, so it works although nobody is signed in yet.
    ASSERT_EQ(stored["networks"].size(), 2u);
    EXPECT_EQ(stored["networks"][0]["networkId"], "network1");
    EXPECT_EQ(stored["networks"][0]["ipFilterConfVersion"], "");
    EXPECT_EQ(HttpWorkerList::MakeNetworkListRequest("nobody", {})["networks"], json::array());

    ASSERT_EQ(LoginJsonD("user100", kPassword, "")["message"], "success");
    // Nothing cached before the first list of this session: a clear refusal.
    Session::SetListCache(nullptr, "");
    // Dropping the cache by hand gives this state whatever the sign-in's own list fetch may have
    // left behind.
    EXPECT_EQ(ListJsonDCache("true")["message"], "No cached network list");

    json fetched = ListJsonD({});
    ASSERT_EQ(fetched["message"], "success") << fetched.dump();
    EXPECT_FALSE(fetched.contains("usingCache"));
    EXPECT_EQ(fetched["connectedNetworks"], json::array());
    EXPECT_EQ(fetched["data"].size(), 2u);

    json cached = ListJsonDCache("true");
    EXPECT_EQ(cached["usingCache"], true);
    EXPECT_EQ(cached["data"], fetched["data"]);

    // The cloud fails: the cached list stands in for it.
    MockLocalData::mock_json_ = R"({"code":1,"message":"down","succeeded":false})";
    json failed = ListJsonD({});
    // The caller sees "success" although the cloud refused; "usingCache" is the only sign that the
    // list may be old.
    EXPECT_EQ(failed["message"], "success");
    EXPECT_EQ(failed["usingCache"], true);
    // The mark belongs to the answer alone. If it were stored with the cached list, it would no
    // longer tell a cached answer from a fetched one.
    EXPECT_FALSE(Session::GetListCache("").contains("usingCache"));

    // A reply that passes the check but cannot be read is a failed fetch: the cached list
    // stands in, and the cache keeps the readable list.
    auto ids = [] {
        std::vector<std::string> list;
        for (const auto &network : Session::GetNetworks("")) list.push_back(network->networkId);
        return list;
    };
    const auto before = ids();
    // The fields the check looks at are all in order, but "forwardConf" is a number, which the
    // conversion to networks cannot read. The id n9 occurs nowhere else, so taking over any part
    // of this reply would show in ids().
    const std::string unreadableText =
        R"({"code":1,"message":"success","succeeded":true,"data":[{"networkId":"n9",)"
        R"("networkName":"x","indexConf":[{"nodeId":"i","ipv4":"a","ipv6":"b","port":1}],)"
        R"("memberConf":[],"forwardConf":7}]})";
    MockLocalData::mock_json_ = unreadableText;
    json unreadable = ListJsonD({});
    EXPECT_EQ(unreadable["message"], "success");
    EXPECT_EQ(unreadable["usingCache"], true);
    EXPECT_EQ(ids(), before);
    EXPECT_EQ(Session::GetListCache("")["data"], fetched["data"]);
    // Without a cache the unreadable reply is refused as it is.
    Session::SetListCache(nullptr, "");
    MockLocalData::mock_json_ = unreadableText;
    json refused = ListJsonD({});
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(refused["message"].get<std::string>().rfind("Bad response format", 0), 0u)
        << refused.dump();
    EXPECT_EQ(ids(), before);
}

// Checks three places for each registration: the answer, the number of key entries in the store,
// and the file. Keys are made before the request goes out, so each refusal must also take them
// back.
TEST_F(SignIn, RegistrationTable) {
    const json twoNetworks = json::parse(ReadFile(
        GetWorkingDirectory() + "zelvor-proto/webserver/networks/query/response.json"))["data"];
    const std::string conf = LocalDataFile::GetConfigFilePath();
    auto stored = [](const std::string &userId) {
        return LocalData::GetUser(userId).networks.size();
    };
    struct Case {
        const char *name;
        json body;
        std::string override;
        std::string message;
        size_t storedAfter;  // key entries of the user
    };
    // The rows share one store. u8899 must have no keys at the start, the refused rows must leave
    // it at 0, and "already registered" needs the two entries made by the row before it. "another
    // key returned" answers with the public key "00", which cannot be the one sent.
    const Case cases[] = {
        {"no user",
         {{"userId", ""}, {"token", ""}, {"data", twoNetworks}},
         "",
         "userId required",
         0},
        {"no token",
         {{"userId", "u8899"}, {"token", ""}, {"data", twoNetworks}},
         "",
         "token required",
         0},
        {"nothing to register",
         {{"userId", "u8899"}, {"token", "t"}, {"data", json::array()}},
         "",
         "success",
         0},
        {"refused",
         {{"userId", "u00555"}, {"token", "t"}, {"data", twoNetworks}},
         "",
         "Error from server",
         0},
        {"empty reply",
         {{"userId", "u8899"}, {"token", "t"}, {"data", twoNetworks}},
         R"({"code":1,"message":"success","succeeded":true,"data":[]})",
         "Array cannot be empty: data",
         0},
        {"another key returned",
         {{"userId", "u8899"}, {"token", "t"}, {"data", twoNetworks}},
         R"({"code":1,"message":"success","succeeded":true,"data":[{"networkId":"network1",)"
         R"("userId":"u8899","nodeId":"1","ipv4":"a","ipv4Netmask":"b","ipv6PrefixLen":64,)"
         R"("port":1,"channelPublicKey":"00","ckcPublicKey":"00"}]})",
         "Member's publicKey mismatch",
         0},
        {"registered",
         {{"userId", "u8899"}, {"token", "t"}, {"data", twoNetworks}},
         "",
         "success",
         2},
        {"already registered",
         {{"userId", "u8899"}, {"token", "t"}, {"data", twoNetworks}},
         "",
         "success",
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fileBefore = ReadFile(conf);
        MockLocalData::mock_json_ = c.override;
        HttpWorkerRegisterMemberD twin;
        json answer = twin.Request(c.body);
        EXPECT_EQ(answer["message"], c.message) << answer.dump();
        // Refused keys are forgotten, so a later registration adds no second entry.
        EXPECT_EQ(stored(GetStr(c.body, "userId", "")), c.storedAfter);
        // Refusals must leave the file byte for byte as it was. So must a registration that had no
        // new key to send, which the answer marks with "NoEmptyKeys"; without that mark the file
        // is expected to have changed and is not compared.
        if (c.message != "success" || GetBool(answer, "NoEmptyKeys", false)) {
            EXPECT_EQ(ReadFile(conf), fileBefore);
        }
    }
    // The file holds the two key sets once each, with the ids the cloud gave them.
    std::vector<std::string> nodes;
    const json file = json::parse(ReadFile(conf));
    for (const auto &user : file["users"])
        if (user["userId"] == "u8899")
            for (const auto &network : user["networks"]) nodes.push_back(network["nodeId"]);
    EXPECT_EQ(nodes, (std::vector<std::string>{"70115", "70116"}));
}

// The file cannot take the keys after the cloud accepted them (a full disk; here a file size
// limit): the keys stay in use, the answer names the cause, and the checker's next cycle saves
// them.
TEST_F(SignIn, RegistrationThatCannotBeSavedKeepsItsKeys) {
    const json twoNetworks = json::parse(ReadFile(
        GetWorkingDirectory() + "zelvor-proto/webserver/networks/query/response.json"))["data"];
    const std::string conf = LocalDataFile::GetConfigFilePath();
    // The mock cloud registers u8899; keys of an earlier registration are dropped first.
    std::vector<NodeKeys> earlier;
    // The entries are collected first and discarded in one call afterwards. Only the public key
    // and the network id are filled in.
    for (const auto &network : LocalData::GetUser("u8899").networks)
        earlier.push_back(
            NodeKeys("", network.channelPublicKey, network.networkId, "", "", "", ""));
    LocalData::DiscardKeys("u8899", earlier);
    GetLocalDataPtr()->SaveData();
    GetLocalDataPtr()->Init();
    const std::string before = ReadFile(conf);
    // Makes the limit below effective: the file is already longer than 512 bytes, so a complete
    // new one cannot fit either. With a shorter file the save could succeed and the test would
    // prove nothing.
    ASSERT_GT(before.size(), 512u);

    rlimit normal{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &normal), 0);
    rlimit small = normal;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    small.rlim_cur = 512;
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, the error
    // the answer must name. This has to happen before the limit is set, and it reaches the daemon
    // because that runs in this same process.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    HttpWorkerRegisterMemberD twin;
    const json answer =
        twin.Request(json{{"userId", "u8899"}, {"token", "t"}, {"data", twoNetworks}});
    ::setrlimit(RLIMIT_FSIZE, &normal);
    ::signal(SIGXFSZ, previous);

    // The checks start only after limit and signal handler are restored, since a failing ASSERT
    // returns at once and would leave the later tests under the limit.
    EXPECT_EQ(answer["message"],
              std::string("Could not save zelvord.conf: ") + std::strerror(EFBIG));
    // A failed save must not damage what was there: the old file is still complete, and the new
    // keys exist in memory only, marked as unsaved.
    EXPECT_EQ(ReadFile(conf), before);
    EXPECT_TRUE(LocalData::HasUnsavedData());
    std::vector<std::string> keys;
    for (const auto &network : twoNetworks)
        keys.push_back(LocalData::GetNodeKeys("u8899", network["networkId"]).channelPublicKey);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FALSE(keys[0].empty());
    EXPECT_FALSE(keys[1].empty());

    ZelvorTask().ReGenerateConfigIfNeed();
    EXPECT_FALSE(LocalData::HasUnsavedData());
    std::vector<std::string> saved;
    const json file = json::parse(ReadFile(conf));
    for (const auto &user : file["users"])
        if (user["userId"] == "u8899")
            for (const auto &network : user["networks"])
                saved.push_back(network["channelPublicKey"]);
    // The file must now hold exactly the keys that were in use after the failed save, in the same
    // order. New keys made by the checker would differ from those the cloud accepted.
    EXPECT_EQ(saved, keys);
}

// The largest registration a real account sends (the README's derivation: about 204 MB) still
// goes through the daemon's large-body road.
TEST_F(SignIn, LargestRegistrationIsServed) {
    if (test::kAddressSanitizer)
        GTEST_SKIP() << "under AddressSanitizer the document outlasts the 60 s read time-out";
    json networks = json::parse(ReadFile(
        GetWorkingDirectory() + "zelvor-proto/webserver/networks/query/response.json"))["data"];
    ASSERT_EQ(networks.size(), 2u);
    json member = networks[0]["memberConf"][0];
    // An ML-DSA-87 public key has 2592 bytes. Written as hex that is two characters each, 5184 in
    // all, which makes up most of a member record.
    member["pqcSignPublicKey"] = std::string(2 * 2592, 'b');  // ml-dsa-87
    member["pqcDsAlgoType"] = "ml-dsa-87";
    member["networkName"] = std::string(64, 'n');
    // The text is put together as text: this process also plays the desktop program.
    const std::string memberText = member.dump();
    // The list starts with one member and the loop adds 16383 more, which gives 16384 per network.
    std::string members = "[" + memberText;
    for (int i = 1; i < 16384; ++i) members += "," + memberText;
    members += "]";
    for (auto &network : networks) network["memberConf"] = "@members@";
    std::string body = json{{"userId", "u8899"}, {"token", "t"}, {"data", networks}}.dump();
    // The search text includes the quotes, 9 characters and 2 quotes making 11, so the replacement
    // puts a real array where a string stood. The inserted members do not contain the marker, so
    // the loop ends after one round for each of the two networks.
    for (size_t at; (at = body.find("\"@members@\"")) != std::string::npos;)
        body.replace(at, 11, members);
    // Guards the size the test is about. Two networks with 16384 members are 32768 records, so 200
    // million bytes need about 6100 bytes per record, 5184 of them the signing key.
    ASSERT_GT(body.size(), 200u * 1000 * 1000);

    HttpWorkerRegisterMemberD twin;
    // Posts the finished text through the worker's own client, address and headers. Going through
    // Request would mean building the whole document as a json value first.
    httplib::Result result = twin.GetClient()->Post(twin.GetUrl().c_str(), twin.MakeHeaders(json()),
                                                    body, "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(json::parse(result->body)["message"], "success");
}

TEST_F(SignIn, DeviceReport) {
    // Through the daemon to the mock cloud, which echoes what it received.
    json answer = HttpWorkerDevicesD::SaveDevices(2, "u1", "secret", 7, "1.2.3", "", "", 0, "", "");
    ASSERT_EQ(answer["message"], "success") << answer.dump();
    EXPECT_EQ(answer["X-Client-Type"], "CLI");
    const json sent = answer["request"];
    // The caller hands the token over in the body, but it must not be part of what the cloud
    // receives there. The flat device keys must be gone as well, since their values travel inside
    // "deviceInfo" and "deviceOSInfo".
    EXPECT_FALSE(sent.contains("token"));
    for (const char *key : {"deviceId", "deviceName", "deviceOSType", "deviceOSName"})
        EXPECT_FALSE(sent.contains(key)) << key;
    EXPECT_EQ(sent["clientVersion"], json({{"appBuildNumber", 7},
                                           {"appVersion", "1.2.3"},
                                           {"cliBuildNumber", 165},
                                           {"cliVersion", "0.0.1"}}));
    EXPECT_EQ(sent["deviceInfo"]["deviceId"], api_session::GetSysInfo()->GetDeviceId());

    // The caller's device values lie over the machine's; empty ones and type 0 do not.
    json named = HttpWorkerDevicesD::SaveDevices(2, "u1", "t", -1, "", "dev-9", "", 0, "OS", "");
    EXPECT_EQ(named["request"]["deviceInfo"]["deviceId"], "dev-9");
    EXPECT_EQ(named["request"]["deviceInfo"]["deviceName"],
              api_session::GetSysInfo()->GetDeviceName());
    EXPECT_EQ(named["request"]["deviceOSInfo"]["deviceOSName"], "OS");
    // Build -1 with an empty version means that there is no desktop program to report, so the two
    // app keys are left out and only the library's own version remains.
    EXPECT_EQ(named["request"]["clientVersion"],
              json({{"cliBuildNumber", 165}, {"cliVersion", "0.0.1"}}));

    // Checks that refuse a report before anything is sent.
    json full = HttpWorkerDevices::fillSysInfo(HttpWorkerDevices::MakeRequest(2, "u", "t", -1, ""));
    // Both helpers change a copy, so each row differs from the complete report in one field and
    // the rows do not affect each other.
    auto without = [&full](const char *key) {
        json copy = full;
        copy.erase(key);
        return copy;
    };
    auto with = [&full](const char *key, json value) {
        json copy = full;
        copy[key] = value;
        return copy;
    };
    struct Case {
        const char *name;
        json body;
        std::string message;
    };
    // The last row is the counterpart of the report with build -1 above: a real build number, 7,
    // demands a version. Its body is not completed with fillSysInfo, and the missing version is
    // still what gets reported.
    const Case cases[] = {
        {"no token", without("token"), "token is empty"},
        {"status as text", with("status", "2"), "JSON Error: status must be integer"},
        {"no OS", without("deviceOSInfo"), "JSON Error: deviceOSInfo is empty"},
        {"device as list", with("deviceInfo", json::array()),
         "JSON Error: deviceInfo must be object"},
        {"no user", with("userId", ""), "JSON Error: userId is empty"},
        {"app build without version", HttpWorkerDevices::MakeRequest(2, "u", "t", 7, ""),
         "JSON Error: appVersion is empty"},
    };
    HttpWorkerDevices cloud;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cloud.Request(c.body)["message"], c.message);
    }
}

// The daemon's own device reports, as the cloud receives them: status 2 when its user signs
// in, status 4 when the user signs out, each with the machine's device and this library's
// version, and only then does the answer name the report.
TEST_F(SignIn, DaemonReportsAtSignInAndSignOut) {
    // The mock's record of reports is shared by all tests, so what earlier sign-ins left must go
    // before the counts below mean anything.
    HttpWorkerDevicesMock::ClearReceived();
    json in = LoginJsonD("user100", kPassword, "");
    ASSERT_EQ(in["message"], "success") << in;
    EXPECT_EQ(in["deviceStatus"], 2);
    std::vector<json> received = HttpWorkerDevicesMock::Received();
    ASSERT_EQ(received.size(), 1u);

    json out = LogoutJsonD();
    ASSERT_EQ(out["message"], "success") << out;
    EXPECT_EQ(out["deviceStatus"], 4);
    EXPECT_TRUE(Session::IsLogout());
    // The vector is a copy taken after the sign-in and does not grow by itself, so it is fetched
    // again.
    received = HttpWorkerDevicesMock::Received();
    ASSERT_EQ(received.size(), 2u);

    const int expected[] = {2, 4};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const json &report = received[i];
        EXPECT_EQ(report["status"], expected[i]);
        EXPECT_EQ(report["userId"], "u00100");
        EXPECT_FALSE(report.contains("token"));  // only in the Authorization header
        EXPECT_EQ(report["clientVersion"],
                  json({{"cliBuildNumber", 165}, {"cliVersion", "0.0.1"}}));
        EXPECT_EQ(report["deviceInfo"]["deviceId"], api_session::GetSysInfo()->GetDeviceId());
        EXPECT_EQ(report["deviceOSInfo"]["deviceOSName"],
                  api_session::GetSysInfo()->GetDeviceOSName());
    }

    // A sign-out whose report the cloud refuses still signs out, and does not claim a report.
    ASSERT_EQ(LoginJsonD("user100", kPassword, "")["message"], "success");
    // Cleared after the sign-in, which sends a report of its own; the count of 1 below then covers
    // the sign-out alone.
    HttpWorkerDevicesMock::ClearReceived();
    MockLocalData::mock_json_ = InitResponse("report refused").dump();
    json refused = LogoutJsonD();
    MockLocalData::mock_json_.clear();
    EXPECT_FALSE(refused.contains("deviceStatus")) << refused;
    EXPECT_TRUE(Session::IsLogout());
    // The mock records a report even when the forced reply refuses it. This shows that the
    // sign-out did send status 4, so the missing "deviceStatus" comes from the refusal and not
    // from a report that was skipped.
    ASSERT_EQ(HttpWorkerDevicesMock::Received().size(), 1u);
    EXPECT_EQ(HttpWorkerDevicesMock::Received()[0]["status"], 4);
}

// Initialising this variable registers the environment before RUN_ALL_TESTS starts. GoogleTest
// takes ownership of the object and deletes it, so nothing here may delete it.
const auto *environment = ::testing::AddGlobalTestEnvironment(new Fixtures);

}  // namespace
}  // namespace zelvor
