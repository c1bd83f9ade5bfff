// The account and multi-factor facades against the loopback fake cloud: request bodies byte for
// byte, paths with the stored ids, and how each reply becomes a value or a failure.
#include <gtest/gtest.h>

#include "client_test_env.h"
#include "cloud_road.h"
#include "domain/config/settings.h"
#include "fake_cloud.h"
#include "infrastructure/auth/auth_facade_impl.h"
#include "infrastructure/mfa/mfa_facade_impl.h"
#include "presentation/common/cloud_api_client.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/zelvor_ffi/zelvor_ffi_impl.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"

using namespace std::chrono_literals;

namespace {

// Drives the two facades against scripted replies and checks both directions: the request the
// cloud recorded and the value or failure the caller gets. A test registers a reply for a path,
// awaits one facade call, and then reads `last()` for the path, body, method or header that was
// sent. Outcomes are flattened to short texts by `failureText`, so that success, failure and a
// missing answer can be compared in one line. Calls whose path holds a user or account id need
// `signIn` first, because the ids come from storage.
const char *kUser = R"({"userId":"u1","accountId":"a1","tokens":{"accessToken":"t1"}})";

// A server error carries no text that is read here, so it becomes a marker that cannot be mistaken
// for one of the expected messages.
QString text(const Failure &f) {
    return f.match([](const Failure::ServerError &) { return QStringLiteral("<server>"); },
                   [](const Failure::ErrorMessage &m) { return m.errorMessage; });
}

// Folds three outcomes into one text: `<no answer>` when the await produced nothing, the failure's
// own text, or `<value>` for any success. A test that expects `gone` therefore also shows in its
// output which of the other two it got instead.
template <class R>
QString failureText(const std::optional<R> &r) {
    if (!r) return QStringLiteral("<no answer>");
    const Failure *f = failureOf(*r);
    return f ? text(*f) : QStringLiteral("<value>");
}

// The HTTP status is 200 for refusals as well, so in these tests the body alone decides between
// success and failure.
FakeCloud::Reply json(const std::string &body) {
    return {200, "application/json", body};
}

class Facades : public ::testing::Test, protected CloudRoad {
  protected:
    // The session values are handed over before any test has signed in, yet later requests carry
    // the ids that `signIn` stores. They must therefore be looked up at the time of each call, not
    // copied here.
    void SetUp() override {
        auth = std::make_unique<AuthFacadeImpl>(*client, StorageManager::sessionValues());
        mfa = std::make_unique<MFAFacadeImpl>(*client, StorageManager::sessionValues());
    }
    // Writes the session straight into storage without a request, so it leaves nothing in the
    // cloud's record. The ids show up in paths such as `/v1/users/u1/settings`, and the token in
    // the authorization header.
    void signIn() {
        StorageManager::saveData(QStringLiteral("userId"), QStringLiteral("u1"));
        StorageManager::saveData(QStringLiteral("accountId"), QStringLiteral("a1"));
        StorageManager::saveData(QStringLiteral("userToken"), QStringLiteral("tok"));
    }
    // With nothing recorded this gives a default request, so a comparison fails normally instead
    // of `back()` being called on an empty list.
    FakeCloud::Request last() const {
        const auto all = cloud.requests();
        return all.empty() ? FakeCloud::Request{} : all.back();
    }

    ScopedStore store;
    // Both facades are declared after the store, so they are destroyed before it.
    std::unique_ptr<AuthFacadeImpl> auth;
    std::unique_ptr<MFAFacadeImpl> mfa;
};

}  // namespace

TEST_F(Facades, SignInRepliesBecomeAUserAChallengeOrAFailure) {
    struct Case {
        const char *name;
        std::string reply;
        // This is the index of the alternative in the result variant, so reordering the variant's
        // types changes what the numbers mean.
        int kind;  // 0 failure, 1 challenge, 2 user
        const char *failure;
    };
    // `succeeded` does not settle the outcome by itself. The challenge has it false but becomes an
    // MFAResponse because its data carries an access code, while a user with it true is still a
    // failure when the token or the account id is missing. A status of `"1"` is refused rather
    // than converted to a number.
    const Case cases[] = {
        {"user", std::string(R"({"succeeded":true,"data":)") + kUser + "}", 2, ""},
        {"challenge",
         R"({"succeeded":false,"message":"mfa","data":{"emailAuthEnabled":true,"accessCode":"ac"}})",
         1, ""},
        {"refused", R"({"succeeded":false,"message":"wrong password"})", 0, "wrong password"},
        {"refused without text", R"({"succeeded":false})", 0, ""},
        {"user without token", R"({"succeeded":true,"data":{"userId":"u1","accountId":"a1"}})", 0,
         "Sign-in reply incomplete"},
        {"user without account", R"({"succeeded":true,"data":{"userId":"u1","token":"t"}})", 0,
         "Sign-in reply incomplete"},
        {"no data", R"({"succeeded":true})", 0, "\"data\" must be an object"},
        {"status as text", R"({"succeeded":true,"data":{"userId":"u1","status":"1"}})", 0,
         "\"status\" must be an integer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Registering the same path again replaces the reply of the round before.
        cloud.on("/v1/accounts/users/login", json(c.reply));
        auto result =
            await(auth->signInWithEmailAndPassword(EmailAddress("a@b.co"), Password("secret12")));
        ASSERT_TRUE(result);
        // This has to be fatal: the `std::get` calls below throw when the variant holds another
        // alternative.
        ASSERT_EQ(static_cast<int>(result->index()), c.kind);
        if (c.kind == 0) {
            EXPECT_EQ(text(std::get<Failure>(*result)), c.failure);
        } else if (c.kind == 1) {
            EXPECT_EQ(std::get<MFAResponse>(*result).accessCode, "ac");
        } else {
            EXPECT_EQ(std::get<User>(*result).accessToken(), "t1");
        }
    }
    // The request does not depend on the reply, so checking the body of the last round is enough.
    EXPECT_EQ(last().body, R"({"email":"a@b.co","password":"secret12"})");
}

TEST_F(Facades, SingleSignOnBodiesAndReplies) {
    // The refusal has no message, so the expected text is the client's own fallback.
    cloud.on("/v1/accounts/users/sso-init", json(R"({"succeeded":false})"));
    EXPECT_EQ(failureText(await(auth->ssoInit(QStringLiteral("google")))), "SSO init failed");
    EXPECT_EQ(last().body,
              R"({"provider":"google","callbackUrl":"https://dash.example/client-callback"})");
    // Here `data` is text where an object belongs. The init call still counts as a success and
    // yields a default response, unlike the password sign-in, which fails when its data is not an
    // object.
    cloud.on("/v1/accounts/users/sso-init", json(R"({"succeeded":true,"data":"x"})"));
    auto init = await(auth->ssoInit(QStringLiteral("github")));
    ASSERT_TRUE(init && !failureOf(*init));
    EXPECT_EQ(std::get<SsoInitResponse>(*init), SsoInitResponse{});

    // An empty success is no session: it is refused instead of stored half-made.
    cloud.on("/v1/accounts/users/sso-login", json(R"({"succeeded":true})"));
    auto login = await(auth->ssoLogin(QStringLiteral("c"), QStringLiteral("s")));
    ASSERT_TRUE(login && std::holds_alternative<Failure>(*login));
    EXPECT_EQ(text(std::get<Failure>(*login)), "Sign-in reply incomplete");
    EXPECT_EQ(last().body, R"({"code":"c","state":"s"})");

    cloud.on("/v1/accounts/sso-register",
             json(std::string(R"({"succeeded":true,"data":)") + kUser + "}"));
    auto registered = await(auth->ssoRegister(QStringLiteral("c"), QStringLiteral("s")));
    ASSERT_TRUE(registered && std::holds_alternative<User>(*registered));
    // Registration sends the same code and state as the sign-in, plus a source type written as a
    // number.
    EXPECT_EQ(last().body, R"({"code":"c","state":"s","sourceType":1})");
}

TEST_F(Facades, AccountCallsCarryTheStoredIdsAndTheirBodies) {
    signIn();
    // The path names the account being left, `a1`, while the target `a9` travels only in the body.
    cloud.on("/v1/accounts/a1/users/u1/switch-account",
             json(std::string(R"({"succeeded":true,"data":)") + kUser + "}"));
    auto switched = await(auth->switchAccount(QStringLiteral("a9")));
    ASSERT_TRUE(switched && !failureOf(*switched));
    EXPECT_EQ(last().body, R"({"switchToAccountId":"a9"})");
    EXPECT_EQ(last().header("authorization"), "Bearer tok");

    cloud.on("/v1/accounts/a1/users/u1/logout", json(R"({"succeeded":false,"message":"gone"})"));
    // A refused logout reaches the caller as a failure with the cloud's message.
    EXPECT_EQ(failureText(await(auth->logoutWithEmailAndPassword())), "gone");
    // A call without arguments still posts an empty JSON object, whereas enabling e-mail codes in
    // the multi-factor test below posts an empty body.
    EXPECT_EQ(last().body, "{}");

    cloud.on("/v1/email-verification-codes/send", json(R"({"succeeded":true})"));
    EXPECT_EQ(failureText(await(auth->sendVerificationCode(VerificationRequest{"a@b.co", "1002"}))),
              "<value>");
    EXPECT_EQ(last().body, R"({"email":"a@b.co","type":"1002"})");
    cloud.on("/v1/accounts/users/reset-password", json(R"({"succeeded":true})"));
    EXPECT_EQ(failureText(await(auth->resetPassword(QStringLiteral("a@b.co"), Password("secret12"),
                                                    QStringLiteral("123456")))),
              "<value>");
    EXPECT_EQ(last().body,
              R"({"email":"a@b.co","password":"secret12","verificationCode":"123456"})");
}

TEST_F(Facades, SystemSettingsReadSaveAndTheFirstReadOfANewUser) {
    // Signed out: the defaults, and nothing asked or posted.
    auto read = await(auth->getSystemSetting());
    ASSERT_TRUE(read && !failureOf(*read));
    EXPECT_EQ(std::get<SystemSetting>(*read), SystemSetting::defaults());
    EXPECT_EQ(failureText(await(auth->updateSystemSetting(SystemSetting::defaults()))),
              "Sign in to change these settings");
    // Neither the read nor the refused update above may have reached the cloud.
    EXPECT_TRUE(cloud.requests().empty());

    signIn();
    // One path serves both steps, so the handler answers by method: the GET says with its code
    // that no settings exist yet, and any other method returns a stored record.
    cloud.on("/v1/users/u1/settings", [](const FakeCloud::Request &r) {
        if (r.method == "GET")
            return json(R"({"succeeded":false,"code":404100701,"message":"none"})");
        return json(R"({"succeeded":true,"data":{"userId":12,"startUIAtLogin":false}})");
    });
    // A single read makes two requests here: the GET is refused, then the defaults are posted for
    // the user, and the reply to that POST becomes the result.
    auto first = await(auth->getSystemSetting());
    ASSERT_TRUE(first && !failureOf(*first));
    const auto &setting = std::get<SystemSetting>(*first);
    // The reply has the id as the number 12, and the client holds it as text.
    EXPECT_EQ(setting.userId, "12");
    EXPECT_EQ(setting.startUIAtLogin, false);
    // The reply leaves this field out. The defaults that were posted had it true, so the result is
    // taken from the reply and not from what was sent.
    EXPECT_FALSE(setting.startDaemonAtLogin);
    EXPECT_EQ(last().method, "POST");
    EXPECT_EQ(
        last().body,
        R"({"userId":"u1","startUIAtLogin":true,"startDaemonAtLogin":true,"allowIncomingConnections":true,"useTailscaleDnsSettings":true,"useTailscaleSubnets":true})");

    // The same refusal shape with another code is an ordinary failure, and its message reaches the
    // caller.
    cloud.on("/v1/users/u1/settings", json(R"({"succeeded":false,"code":5,"message":"busy"})"));
    EXPECT_EQ(failureText(await(auth->getSystemSetting())), "busy");
}

TEST_F(Facades, MultiFactorBodiesAreSentExactly) {
    signIn();
    // One reply serves all the paths. Its null `data` must be accepted by every call in the table,
    // since each is expected to give `<value>`.
    for (const char *path :
         {"/v1/users/u1/email-verification-codes/enable", "/v1/email-verification-codes/send",
          "/v1/email-verification-codes/check", "/v1/app-verification-codes/enable",
          "/v1/users/u1/app-verification-codes/enable", "/v1/users/u1/disable-mfa",
          "/v1/sms-verification-codes/send", "/v1/users/u1/sms-verification-codes/enable",
          "/v1/sms-verification-codes/enable", "/v1/sms-verification-codes/check"})
        cloud.on(path, json(R"({"succeeded":true,"data":null})"));
    const QString a = QStringLiteral("a@b.co");
    struct Case {
        const char *name;
        // Wrapped in a function so that the request goes out inside the loop, where `last()` can
        // be matched to its own row.
        std::function<QString()> call;
        const char *path;
        const char *body;
    };
    // The code type is the text `"1001"` for e-mail but the number 1001 for SMS. Options left
    // unset are sent as explicit nulls: `disableMfa(std::nullopt, std::nullopt, true)` gives true
    // for `disableSmsAuth` and null for the other two, so the third argument is the SMS one
    // although it stands second in the body.
    const Case cases[] = {
        {"enable e-mail", [&] { return failureText(await(mfa->enableEmailMfa())); },
         "/v1/users/u1/email-verification-codes/enable", ""},
        {"send e-mail code", [&] { return failureText(await(mfa->sendVerificationCode(a))); },
         "/v1/email-verification-codes/send", R"({"email":"a@b.co","type":"1001"})"},
        {"check e-mail code",
         [&] {
             return failureText(await(mfa->checkVerificationCode(a, QStringLiteral("123456"))));
         },
         "/v1/email-verification-codes/check", R"({"email":"a@b.co","verificationCode":"123456"})"},
        {"enable app by access code",
         [&] {
             // The access code is the first argument but the last key in the body, and no user id
             // appears in the path.
             return failureText(await(mfa->enableAuthenticatorApp(
                 QStringLiteral("ac"), QStringLiteral("id"), QStringLiteral("654321"))));
         },
         "/v1/app-verification-codes/enable",
         R"({"authenticatorId":"id","verificationCode":"654321","accessCode":"ac"})"},
        {"enable app for the user",
         [&] {
             // Without an access code the user is identified by the stored id in the path.
             return failureText(await(mfa->enableAuthenticatorAppByUserId(
                 QStringLiteral("id"), QStringLiteral("654321"))));
         },
         "/v1/users/u1/app-verification-codes/enable",
         R"({"authenticatorId":"id","verificationCode":"654321"})"},
        {"disable SMS only",
         [&] { return failureText(await(mfa->disableMfa(std::nullopt, std::nullopt, true))); },
         "/v1/users/u1/disable-mfa",
         R"({"disableAppAuth":null,"disableSmsAuth":true,"disableEmailAuth":null})"},
        {"send SMS code",
         [&] { return failureText(await(mfa->sendSMSVerificationCode(QStringLiteral("+100")))); },
         "/v1/sms-verification-codes/send", R"({"phoneNumber":"+100","type":1001})"},
        {"enable SMS for the user",
         [&] {
             return failureText(await(
                 mfa->enableSMSCodeMFAByUserId(QStringLiteral("+100"), QStringLiteral("111111"))));
         },
         "/v1/users/u1/sms-verification-codes/enable",
         R"({"phoneNumber":"+100","verificationCode":"111111"})"},
        {"enable SMS by access code",
         [&] {
             return failureText(await(mfa->enableSMSCodeMFAByAccessCode(
                 QStringLiteral("ac"), QStringLiteral("+100"), QStringLiteral("111111"))));
         },
         "/v1/sms-verification-codes/enable",
         R"({"phoneNumber":"+100","verificationCode":"111111","accessCode":"ac"})"},
        {"check SMS code",
         [&] {
             return failureText(
                 await(mfa->checkSMSCodeMFA(QStringLiteral("+100"), QStringLiteral("111111"))));
         },
         "/v1/sms-verification-codes/check",
         R"({"phoneNumber":"+100","verificationCode":"111111"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The call must come first, because the two checks after it read the request it has just
        // made.
        EXPECT_EQ(c.call(), "<value>");
        EXPECT_EQ(last().path, c.path);
        EXPECT_EQ(last().body, c.body);
    }
}

TEST_F(Facades, MultiFactorRepliesAndTheAccessCodeSignIn) {
    signIn();
    // The cloud's message `x` is not passed on here; the caller gets a fixed text. The refused
    // `disableMfa` further down does pass its message on.
    cloud.on("/v1/users/u1/mfa-settings", json(R"({"succeeded":false,"message":"x"})"));
    EXPECT_EQ(failureText(await(mfa->getMfaSetting())), "Something went wrong");
    cloud.on("/v1/users/u1/mfa-settings", json(R"({"succeeded":true})"));
    EXPECT_EQ(failureText(await(mfa->getMfaSetting())), "the settings reply carries no \"data\"");
    cloud.on("/v1/users/u1/disable-mfa", json(R"({"succeeded":false,"message":"x"})"));
    EXPECT_EQ(failureText(await(mfa->disableMfa(true, std::nullopt, std::nullopt))), "x");
    // Null data was accepted for this call in the table test, but an object is not: when present,
    // the value has to be text.
    cloud.on("/v1/email-verification-codes/send", json(R"({"succeeded":true,"data":{}})"));
    EXPECT_EQ(failureText(await(mfa->sendVerificationCode(QStringLiteral("a@b.co")))),
              "\"data\" must be text");
    cloud.on("/v1/app-verification-codes/generate",
             json(R"({"succeeded":true,"data":{"secretKey":"S","backupCodes":"1 2 3"}})"));
    auto qr = await(mfa->generateAppQRCode(QStringLiteral("a@b.co")));
    ASSERT_TRUE(qr && !failureOf(*qr));
    EXPECT_EQ(std::get<QrCodeDetail>(*qr).secretKey, "S");
    // The width and height of the code are sent as text, not as numbers.
    EXPECT_EQ(last().body, R"({"email":"a@b.co","qrcodeWidth":"158","qrcodeHeight":"158"})");

    cloud.on("/v1/accounts/users/login-by-access-code",
             json(std::string(R"({"succeeded":true,"data":)") + kUser + "}"));
    // The fourth argument fills `smsAuthCode`, and the two left unset are sent as null.
    auto user = await(mfa->loginByAccessCode(QStringLiteral("ac"), std::nullopt, std::nullopt,
                                             QStringLiteral("222222")));
    ASSERT_TRUE(user && !failureOf(*user));
    EXPECT_EQ(
        last().body,
        R"({"accessCode":"ac","appAuthCode":null,"smsAuthCode":"222222","emailAuthCode":null})");
    // A user without account id and token is refused with the same text as in the password
    // sign-in, so both ways in demand a complete session.
    cloud.on("/v1/accounts/users/login-by-access-code",
             json(R"({"succeeded":true,"data":{"userId":"u1"}})"));
    EXPECT_EQ(failureText(await(mfa->loginByAccessCode(QStringLiteral("ac"), QStringLiteral("1"),
                                                       std::nullopt, std::nullopt))),
              "Sign-in reply incomplete");
}
