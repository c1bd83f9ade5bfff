// The multi-factor, system settings, shell and language machines, the network setting
// machine, and the dependency container.
#include <gtest/gtest.h>

#include "application/app_bloc/app_bloc.h"
#include "application/language/langauge_bloc.h"
#include "application/mfa/mfa_bloc.h"
#include "application/network/network_bloc.h"
#include "application/network_detail/network_detail_bloc.h"
#include "application/network_setting/network_setting_bloc.h"
#include "application/system_setting/system_setting_bloc.h"
#include "client_test_env.h"
#include "domain/config/settings.h"
#include "fake_cloud.h"
#include "infrastructure/auth/auth_facade_impl.h"
#include "infrastructure/mfa/mfa_facade_impl.h"
#include "infrastructure/network/network_impl.h"
#include "presentation/common/cloud_api_client.h"
#include "presentation/common/localization/application.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/timeout_manager.h"
#include "presentation/common/zelvor_ffi/zelvor_ffi_impl.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"
#include "presentation/injection.h"
#include "scripted_fakes.h"

using namespace std::chrono_literals;

namespace {

// Answers every operation with a future the test completes; records which were called.
class ScriptedMfaFacade final : public IMFAFacade {
  public:
    // Names of the operations in call order, including those answered at once.
    std::vector<std::string> calls;
    // Entry n belongs to the n-th call that returned a Result<bool>. A deque leaves its existing
    // entries in place when it grows, so an operation whose future was already handed out is not
    // moved by a later call.
    std::deque<Pending<Result<bool>>> bools;

    // Operations with another result type than bool are answered at once with a fixed value,
    // because the deque above holds bool results alone. This one and some others fail, which still
    // has to lead to their final state.
    QFuture<Result<SettingData>> getMfaSetting() override {
        calls.push_back("getMfaSetting");
        return readyFuture<Result<SettingData>>(Failure::errorMessage(QStringLiteral("x")));
    }
    QFuture<Result<bool>> enableEmailMfa() override { return pending("enableEmailMfa"); }
    QFuture<Result<Unit>> sendVerificationCode(const QString &) override {
        calls.push_back("sendVerificationCode");
        return readyFuture<Result<Unit>>(Unit{});
    }
    // Refuses every code, so the test can see that the state keeps the entered code even when the
    // check fails.
    QFuture<Result<Unit>> checkVerificationCode(const QString &, const QString &) override {
        calls.push_back("checkVerificationCode");
        return readyFuture<Result<Unit>>(Failure::errorMessage(QStringLiteral("wrong")));
    }
    QFuture<Result<QrCodeDetail>> generateAppQRCode(const QString &) override {
        calls.push_back("generateAppQRCode");
        return readyFuture<Result<QrCodeDetail>>(QrCodeDetail{});
    }
    QFuture<Result<bool>> enableAuthenticatorApp(const QString &, const QString &,
                                                 const QString &) override {
        return pending("enableAuthenticatorApp");
    }
    QFuture<Result<bool>> enableAuthenticatorAppByUserId(const QString &,
                                                         const QString &) override {
        return pending("enableAuthenticatorAppByUserId");
    }
    QFuture<Result<bool>> disableMfa(std::optional<bool>, std::optional<bool>,
                                     std::optional<bool>) override {
        return pending("disableMfa");
    }
    QFuture<Result<bool>> sendSMSVerificationCode(const QString &) override {
        return pending("sendSMSVerificationCode");
    }
    QFuture<Result<bool>> enableSMSCodeMFAByUserId(const QString &, const QString &) override {
        return pending("enableSMSCodeMFAByUserId");
    }
    QFuture<Result<bool>> enableSMSCodeMFAByAccessCode(const QString &, const QString &,
                                                       const QString &) override {
        return pending("enableSMSCodeMFAByAccessCode");
    }
    QFuture<Result<bool>> checkSMSCodeMFA(const QString &, const QString &) override {
        return pending("checkSMSCodeMFA");
    }
    QFuture<Result<User>> loginByAccessCode(const QString &, const std::optional<QString> &,
                                            const std::optional<QString> &,
                                            const std::optional<QString> &) override {
        calls.push_back("loginByAccessCode");
        return readyFuture<Result<User>>(Failure::errorMessage(QStringLiteral("late")));
    }

  private:
    // Records the call and leaves its future open. Until the test answers the new entry in bools,
    // the operation counts as running and its final state does not appear.
    QFuture<Result<bool>> pending(const char *call) {
        calls.push_back(call);
        bools.emplace_back();
        return bools.back().future();
    }
};

// The names stand in the order of the alternatives of MfaState, since index() selects them.
// Adding, removing or moving an alternative there needs the same change in this table.
std::string kind(const MfaState &s) {
    static const char *names[] = {"Initial",           "Show",           "Hide",
                                  "MFASetting",        "EnableEmail",    "Disable",
                                  "Generate",          "EnableApp",      "LoginAccessCode",
                                  "SendEmailCode",     "CheckEmailCode", "SendSMS",
                                  "SendSMSWhileLogin", "VerifySms",      "EnableSms"};
    return names[s.index()];
}

}  // namespace

TEST(MfaBloc, EveryEventEndsWithHideLoadingAndItsFinalState) {
    struct Case {
        MfaEvent event;
        const char *call;  // "" when no facade call is made
        const char *final;
    };
    const QString c = QStringLiteral("123456");
    // Different events may share a final state: four rows end in EnableApp and two in EnableSms.
    // The two rows with an empty call are events that finish without asking the facade, yet still
    // show and hide the loading state.
    const Case cases[] = {
        {EnableAuthenticatorAppByUserId{"id", c}, "enableAuthenticatorAppByUserId", "EnableApp"},
        {EnableAuthenticatorApp{"id", c, "ac"}, "enableAuthenticatorApp", "EnableApp"},
        {VerifyAuthenticatorApp{c}, "", "EnableApp"},
        {VerifyAuthenticatorAppByAccessCode{c, "ac"}, "", "EnableApp"},
        {LoginByAccessCode{"ac", c, std::nullopt, std::nullopt}, "loginByAccessCode",
         "LoginAccessCode"},
        {SendSMSVerificationEvent{"+1"}, "sendSMSVerificationCode", "SendSMS"},
        {VerifySmsMFA{"+1", c}, "checkSMSCodeMFA", "VerifySms"},
        {EnableSmsMFA{"+1", c, "ac"}, "enableSMSCodeMFAByAccessCode", "EnableSms"},
        {EnableSmsMFAByUserId{"+1", c}, "enableSMSCodeMFAByUserId", "EnableSms"},
        {SendSMSVerificationFromLoginEvent{"+1"}, "sendSMSVerificationCode", "SendSMSWhileLogin"},
        {DisableMFAEvent{std::nullopt, true, std::nullopt}, "disableMfa", "Disable"},
        {GenerateAuthenticatorApp{"a@b.co"}, "generateAppQRCode", "Generate"},
        {MFASettingEvent{}, "getMfaSetting", "MFASetting"},
        {SendEmailVerificationCode{"a@b.co", "", "1001"}, "sendVerificationCode", "SendEmailCode"},
        {CheckEmailVerificationCode{"a@b.co", c}, "checkVerificationCode", "CheckEmailCode"},
        {EnableEmailMFAEvent{}, "enableEmailMfa", "EnableEmail"},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.final);
        // A new facade and bloc for each row keep its calls and states apart from those of the row
        // before. The facade is declared first and so outlives the bloc that uses it.
        ScriptedMfaFacade facade;
        MfaBloc bloc(facade);
        std::vector<std::string> seen;
        bloc.listen(&bloc, [&](const MfaState &s) { seen.push_back(kind(s)); });
        bloc.add(t.event);
        // The call was already made while the event was added, so its open future is found here.
        // Rows that were answered at once, or made no call, leave this loop without work.
        for (auto &p : facade.bools) p.answer(Failure::errorMessage(QStringLiteral("no")));
        // Gives continuations queued in the event loop their turn before the states are compared.
        QCoreApplication::processEvents();
        EXPECT_EQ(seen, (std::vector<std::string>{"Show", "Hide", t.final}));
        // Dereferencing call reads its first character, which is the terminating zero for "", so
        // those rows expect an empty list of calls.
        EXPECT_EQ(facade.calls,
                  *t.call ? std::vector<std::string>{t.call} : std::vector<std::string>{});
        // The failure travels inside the final state.
        if (const auto *d = std::get_if<DisableMFAState>(&bloc.state())) {
            EXPECT_TRUE(failureOf(d->option));
            // The choices of the request come back together with the failure: true for SMS as
            // sent, and no value for the app, which the event left open.
            EXPECT_EQ(d->disableSmsAuth, true);
            EXPECT_FALSE(d->disableAppAuth);
        }
        if (const auto *check = std::get_if<CheckEmailCodeVerificationState>(&bloc.state())) {
            EXPECT_EQ(check->emailCode, c);
        }
    }
}

TEST(MfaBloc, OverlappingEventsInterleaveWithTheSecondShowMerged) {
    ScriptedMfaFacade facade;
    MfaBloc bloc(facade);
    std::vector<std::string> seen;
    bloc.listen(&bloc, [&](const MfaState &s) { seen.push_back(kind(s)); });
    // This publishes Show. The second event asks for Show while it is still the current state, so
    // the repeat is not published and five states are seen instead of six.
    bloc.add(EnableEmailMFAEvent{});
    bloc.add(SendSMSVerificationEvent{QStringLiteral("+1")});
    // Answering the first call publishes Hide and EnableEmail although the second is still
    // running: loading is not counted per event. The second answer then brings its own Hide before
    // SendSMS.
    facade.bools[0].answer(true);
    QCoreApplication::processEvents();
    facade.bools[1].answer(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, (std::vector<std::string>{"Show", "Hide", "EnableEmail", "Hide", "SendSMS"}));
}

namespace {

// Runs the settings bloc with the real client and sign-in facade against a fake cloud, so a test
// covers the path from an event through the HTTP request to the published state.
class SettingsMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        // The addresses are overridden before the client is built, so it cannot pick up other ones
        // during construction.
        AppSettings::set(QStringLiteral("cloud/apiBaseUrl"),
                         QString::fromStdString(cloud.baseUrl()));
        AppSettings::set(QStringLiteral("cloud/reachabilityHost"), QStringLiteral("localhost"));
        // Both limits lie far above the 5 seconds that after() waits, so a request without an
        // answer fails the wait and is not mistaken for a failure reported by the client.
        client = std::make_unique<CloudApiClient>(zelvord, CloudApiTimeouts{30s, 30s});
        facade = std::make_unique<AuthFacadeImpl>(*client, StorageManager::sessionValues());
        bloc = std::make_unique<SystemSettingBloc>(*facade, StorageManager::preferences());
        bloc->listen(bloc.get(), [this](const SystemSettingState &) { ++published; });
    }
    // The overrides are set through static calls and would otherwise outlast the fixture, leaving
    // later tests with the address of a fake cloud that is gone.
    void TearDown() override { AppSettings::resetOverrides(); }
    // Adds one event and waits for its outcome. The reference returned is to the state of the
    // bloc, so it describes this outcome just until the next event; whoever needs values beyond
    // that copies them, as the test below does with edited.
    const SystemSettingState &after(const SystemSettingEvent &event) {
        // Taken before the event is added, because the bloc may publish while add() is still
        // running.
        const int before = published;
        bloc->add(event);
        // Both conditions are needed. Without the count, the idle state from before the event
        // would end the wait at once; without isLoading, the loading state published on the way
        // would.
        EXPECT_TRUE(spinUntil([&] { return published > before && !bloc->state().isLoading; }, 5s));
        return bloc->state();
    }

    // Members are destroyed in reverse order, so the bloc goes before the facade, the facade
    // before the client, and the client before the fakes and the store it works with.
    ScopedStore store;
    FakeCloud cloud;
    ScriptedZelvord zelvord;
    std::unique_ptr<CloudApiClient> client;
    std::unique_ptr<AuthFacadeImpl> facade;
    std::unique_ptr<SystemSettingBloc> bloc;
    int published = 0;
};

}  // namespace

TEST_F(SettingsMachine, AFailedSaveKeepsWhatTheCloudLastGave) {
    // Signed out: the defaults, the cloud's switches stay locked, and a save is refused.
    const auto &signedOut = after(GetSystemSetting{});
    EXPECT_FALSE(signedOut.cloudSettingsLoaded);
    EXPECT_EQ(signedOut.systemSetting, SystemSetting::defaults());

    // A stored user id is what makes the next read ask the cloud, under a path that contains this
    // id.
    StorageManager::saveData(QStringLiteral("userId"), QStringLiteral("u1"));
    // The update check is a local preference. The cloud's reply below does not mention it, so the
    // false expected later comes from this "no".
    StorageManager::saveData(QStringLiteral("checkAutoUpdate"), QStringLiteral("no"));
    cloud.on(
        "/v1/users/u1/settings",
        FakeCloud::Reply{
            200, "application/json",
            R"({"succeeded":true,"data":{"userId":"u1","startUIAtLogin":false,"startDaemonAtLogin":true,"allowIncomingConnections":false,"useTailscaleDnsSettings":true,"useTailscaleSubnets":true}})"});
    const auto &read = after(GetSystemSetting{});
    EXPECT_TRUE(read.cloudSettingsLoaded);
    EXPECT_EQ(read.systemSetting.startUIAtLogin, false);
    EXPECT_EQ(read.systemSetting.checkAutoUpdate, false);

    // The status is still 200. The failure is told by "succeeded" in the body, so a bloc that
    // looked at the status alone would take this for a saved change.
    cloud.on("/v1/users/u1/settings",
             FakeCloud::Reply{200, "application/json", R"({"succeeded":false,"message":"busy"})"});
    // A copy, so the edit does not touch the state it came from.
    SystemSetting edited = read.systemSetting;
    edited.allowIncomingConnections = true;
    const auto &failed = after(UpdateSystemSetting{edited});
    ASSERT_TRUE(failed.settingOption && failureOf(*failed.settingOption));
    EXPECT_EQ(failed.systemSetting.startUIAtLogin, false);
    // The edit asked for true, and the cloud's last successful answer was false. After the refused
    // save the state shows false again, so the screen does not claim a change that was not stored.
    EXPECT_EQ(failed.systemSetting.allowIncomingConnections, false);
    // The local preference is left out of what is sent to the cloud.
    EXPECT_EQ(cloud.requests().back().body.find("checkAutoUpdate"), std::string::npos);
    // The request did carry the edited value. Without this check, the false above could also mean
    // that the edit had never been sent.
    EXPECT_NE(cloud.requests().back().body.find(R"("allowIncomingConnections":true)"),
              std::string::npos);

    // This setting needs no cloud: it goes into the state and, as the text "true", into the store.
    const auto &local = after(AutoUpdateSetting{true});
    EXPECT_EQ(local.systemSetting.checkAutoUpdate, true);
    EXPECT_EQ(StorageManager::readData(QStringLiteral("checkAutoUpdate")), QStringLiteral("true"));
}

TEST(NetworkSettingBloc, UpdatesPostTheStatesNetworkAndKeepTheAnswer) {
    ScriptedNetworkFacade facade;
    NetworkSettingBloc bloc(facade);
    EXPECT_EQ(bloc.state(), NetworkSettingState::initial());
    bloc.add(GetNetworkSetting{QStringLiteral("n1")});
    // Added without waiting for the first event, and without naming a network; the id expected
    // below was given to the first event.
    bloc.add(UpdateNetworkSetting{});
    spinUntil([&] {
        return bloc.state().networkOption != NetworkSettingState::initial().networkOption ||
               bloc.state().networkId;
    });
    EXPECT_EQ(bloc.state().networkId, "n1");
    NetworkDetailBloc detail(facade);
    // Before anything is loaded, each field is written as null instead of being left out.
    EXPECT_EQ(
        detail.state().networkDetails.toJson(),
        R"({"networkId":null,"userId":null,"networkName":null,"netId":null,"ethernet":null,"device":null,"type":null,"status":null})");
    // The "x" passed in does not come back: the address and the routes in the output are fixed
    // texts. The switch that was given keeps its value, and the four that were not are written as
    // null.
    EXPECT_EQ(
        NetworkSetting::fromJson(
            Json::parse(R"({"managedAddress":"x","allowManagedAddress":true})"))
            .toJson(),
        Json::parse(
            R"({"managedAddress":"192.0.2.0/24","managedRoutes":"192.0.2.0/24\nvia gateway-node","allowManagedAddress":true,"allowAssignmentOfGlobalIPs":null,"allowDefaultRouterOverride":null,"allowDNSConfiguration":null})"));
}

TEST(AppAndLanguage, FirstStartWritesTheDefaultsAndChoosingALanguageReturnsToDark) {
    ScopedStore store;
    AppBloc app(StorageManager::preferences());
    std::vector<AppState> seen;
    app.listen(&app, [&](const AppState &s) { seen.push_back(s); });
    // The store is empty, so this event both publishes the defaults and writes them, which the two
    // reads further down confirm.
    app.add(GetConfig{});
    ASSERT_EQ(seen.size(), 1u);  // equal to the initial state, and still published
    EXPECT_EQ(std::get<InitialAppState>(seen[0]).toString(),
              "AppState.initial(locale: en, themeData: dark)");
    EXPECT_EQ(StorageManager::readData(QStringLiteral("appliedTheme")), QStringLiteral("dark"));
    EXPECT_EQ(StorageManager::readData(QStringLiteral("languageCode")), QStringLiteral("en"));

    // Changed behind the bloc's back: the second GetConfig has to read the store again, and not
    // repeat the state it holds.
    StorageManager::saveData(QStringLiteral("appliedTheme"), QStringLiteral("light"));
    app.add(GetConfig{});
    EXPECT_EQ(std::get<InitialAppState>(app.state()).themeData, AppTheme::light);
    // Choosing a language builds a state with the dark theme, even though light was in use a
    // moment ago and the language itself does not change.
    app.add(ChangeLanguagePressed{QStringLiteral("en")});
    EXPECT_EQ(std::get<InitialAppState>(app.state()).themeData, AppTheme::dark);

    LanguageBloc language(Application::supportedLanguages(), StorageManager::preferences());
    language.add(GetLanguage{});
    ASSERT_EQ(language.state().languageList.size(), 1u);
    // The language code in the store is "en" by now, written by the earlier events, and the single
    // supported language is marked as chosen.
    EXPECT_TRUE(language.state().languageList[0].selected);
    EXPECT_EQ(language.state().languageList[0].value, "English");
}

TEST(Injection, FacadesAreSharedAndMachinesNew) {
    Injection container;
    configureInjection(container);
    // Comparing addresses shows that two requests yield the same object, so the facades share one
    // client and its state.
    EXPECT_EQ(&container.get<CloudApiClient>(), &container.get<CloudApiClient>());
    EXPECT_EQ(&container.get<NetworkFacadeImpl>(), &container.get<NetworkFacadeImpl>());
    EXPECT_EQ(&container.get<AuthFacadeImpl>(), &container.get<AuthFacadeImpl>());
    EXPECT_EQ(&container.get<MFAFacadeImpl>(), &container.get<MFAFacadeImpl>());
    // Both machines are kept alive until they are compared. If the first were destroyed before the
    // second was made, the second could get the same address and look like the same object.
    auto a = container.create<NetworkBloc>();
    auto b = container.create<NetworkBloc>();
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(container.create<MfaBloc>().get(), container.create<MfaBloc>().get());
    // A type is either shared or made anew, and asking in the other way throws. A second facade,
    // or a machine shared by accident, is thus noticed at the first request.
    EXPECT_THROW(container.create<AuthFacadeImpl>(), std::logic_error);
    EXPECT_THROW(container.get<AppBloc>(), std::logic_error);
}
