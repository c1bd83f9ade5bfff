// Every account road through the program itself, against the local cloud: sign-up, password
// reset, sign-in with an SMS code, sign-in with an authenticator app and single sign-on, each
// driven once by objectName from the side menu of the program's shell (made as main makes it),
// as a person drives it. What the cloud received on each road is checked by its shape: the
// paths in their order and each body's keys, in their order, with the kinds of their values.
//
//   this process: the program's shell --https 127.0.0.1:C--> the local cloud (TLS authority
//                 made for the run); the web view --http 127.0.0.1:I--> its identity provider
//
// The daemon library is the tests' fake: none of these roads needs a daemon.
#include <gtest/gtest.h>

#include <httplib.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineView>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "../../../tools/localcloud/local_cloud.h"
#include "client_test_env.h"
#include "domain/config/settings.h"
#include "fake_zelvord.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/app_widget.h"
#include "presentation/core/zc_labeled_check_box.h"
#include "presentation/core/zelvor_identity_provider_sign_in/zelvor_identity_provider_sign_in.h"
#include "presentation/core/zelvor_otp_text_field.h"
#include "presentation/desktop_web_view/desktop_web_view.h"
#include "presentation/injection.h"
#include "presentation/network_screen/network_screen.h"
#include "presentation/run_zelvor.h"
#include "process.h"
#include "visible_widgets.h"

using namespace std::chrono_literals;
using zelvor::localcloud::LocalCloud;
using Ordered = nlohmann::ordered_json;

namespace {

// The users of the roads: one without a second factor, one with SMS codes, one with an
// authenticator app.
const char *kDemo = R"({
  "accounts": [{"accountId": "acc-roads", "accountName": "Roads team"}],
  "users": [
    {"userId": "u-ivy", "email": "ivy@roads.test", "firstName": "Ivy", "lastName": "Road",
     "accounts": ["acc-roads"], "mfa": {"email": false, "sms": false, "app": false}},
    {"userId": "u-sam", "email": "sam@roads.test", "firstName": "Sam", "lastName": "Road",
     "phoneNumber": "+15550123", "accounts": ["acc-roads"],
     "mfa": {"email": false, "sms": true, "app": false}},
    {"userId": "u-ada", "email": "ada@roads.test", "firstName": "Ada", "lastName": "Road",
     "accounts": ["acc-roads"], "mfa": {"email": false, "sms": false, "app": true}}
  ],
  "networks": [{
    "networkId": "net-roads", "accountId": "acc-roads", "networkName": "Roads network",
    "users": ["u-ivy", "u-sam", "u-ada"],
    "addresses": {"ipv4Prefix": "10.79.0.", "ipv6Prefix": "fd79::", "firstHost": 1,
                  "ipv4Netmask": "255.255.255.0", "ipv6PrefixLen": 64, "port": 9700},
    "discovery": {"mode": "lan", "announceEverySec": 2,
                  "indexConf": [{"nodeId": "900009", "ipv4": "10.99.0.252", "ipv6": "fd99::252",
                                 "port": 9790}]}
  }]
})";

// A JSON value with each scalar replaced by the name of its kind: what a body's shape is.
Ordered shapeOf(const Ordered &value) {
    if (value.is_object()) {
        Ordered shape = Ordered::object();
        for (const auto &[key, item] : value.items()) shape[key] = shapeOf(item);
        return shape;
    }
    if (value.is_array()) {
        Ordered shape = Ordered::array();
        // Arrays keep their length: [1,2] becomes ["integer","integer"].
        for (const Ordered &item : value) shape.push_back(shapeOf(item));
        return shape;
    }
    if (value.is_string()) return "text";
    if (value.is_boolean()) return "boolean";
    // Asked before is_number(), which holds for integers too: 5 gives "integer" and 5.5 gives
    // "number".
    if (value.is_number_integer()) return "integer";
    if (value.is_number()) return "number";
    // A null field stays in the shape as the text "null", so a key sent without a value can be
    // told from a key left out.
    return "null";
}

// The local cloud on loopback over TLS, with its identity provider on plain HTTP. It keeps
// what arrived (method, path and the body's shape), and the codes it "sent".
class RoadCloud {
  public:
    // By the time the constructor returns, both servers are answering. The routes and the logger
    // are in place before listening starts, so the first request is already recorded. A port that
    // could not be bound is left at zero or below for the fixture to check.
    explicit RoadCloud(const std::string &tlsDir)
        : m_cloud(nlohmann::json::parse(kDemo),
                  [this](const std::string &to, const std::string &code) {
                      // Requests are served on other threads than the test's, which reads the
                      // codes through code(), hence the lock.
                      std::lock_guard lock(m_mutex);
                      // A second code for the same recipient replaces the first.
                      m_codes[to] = code;
                  }),
          m_server((tlsDir + "/server.pem").c_str(), (tlsDir + "/server.key").c_str()) {
        m_cloud.Mount(m_server);
        m_server.set_logger([this](const httplib::Request &request, const httplib::Response &) {
            // Parsing with exceptions switched off yields a discarded value for a bad body, so the
            // logger does not throw. The line then ends in "-" for an empty body, "(no JSON)" for
            // an unreadable one, and the shape otherwise.
            const Ordered body = Ordered::parse(request.body, nullptr, false);
            std::lock_guard lock(m_mutex);
            m_arrived.push_back(request.method + " " + request.path + " " +
                                (request.body.empty()  ? std::string("-")
                                 : body.is_discarded() ? std::string("(no JSON)")
                                                       : shapeOf(body).dump()));
        });
        // The system picks a free port, so runs side by side do not collide.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_idpPort = m_idp.bind_to_any_port("127.0.0.1");
        // The provider is told its own address, so its port must be bound before its routes are
        // mounted.
        m_cloud.MountIdentityProvider(m_idp, "http://127.0.0.1:" + std::to_string(m_idpPort));
        // listen_after_bind() blocks until the server is stopped, so each server needs a thread of
        // its own. The loops below wait until both run, and skip a server whose port was not
        // bound, as it would never start running.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        m_idpThread = std::thread([this] { m_idp.listen_after_bind(); });
        while (m_port > 0 && !m_server.is_running()) std::this_thread::sleep_for(5ms);
        while (m_idpPort > 0 && !m_idp.is_running()) std::this_thread::sleep_for(5ms);
    }
    ~RoadCloud() {
        // Stopping makes the listening calls return; joining first would wait forever. Both
        // threads must be joined before their members go, since destroying a joinable std::thread
        // ends the program.
        m_server.stop();
        m_idp.stop();
        m_thread.join();
        m_idpThread.join();
    }
    int port() const { return m_port; }
    int idpPort() const { return m_idpPort; }
    // The user's entry of the credentials: e-mail, password, authenticator secret.
    nlohmann::json credentials(const std::string &email) const {
        for (const auto &user : m_cloud.Credentials())
            if (user.value("email", "") == email) return user;
        // This becomes a JSON null, on which value() throws, so callers should ask for users the
        // cloud already knows.
        return nullptr;
    }
    // Empty while nothing has been sent to that recipient, which is what waitForCode() polls for.
    // The key is whatever the code was sent to: an e-mail address or a phone number.
    std::string code(const std::string &to) const {
        std::lock_guard lock(m_mutex);
        auto it = m_codes.find(to);
        return it == m_codes.end() ? std::string() : it->second;
    }
    void forgetCode(const std::string &to) {
        std::lock_guard lock(m_mutex);
        m_codes.erase(to);
    }
    // What arrived at these paths ("METHOD /v1/..."), in order.
    std::vector<std::string> arrived(const std::vector<std::string> &paths) const {
        // The space added to the path makes the match end at a whole path: "POST
        // /v1/accounts/users/login" does not pick up "/v1/accounts/users/login-by-access-code".
        // The result follows the order of arrival, not the order of the paths asked for.
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const std::string &line : m_arrived)
            for (const std::string &path : paths)
                if (line.rfind(path + " ", 0) == 0) out.push_back(line);
        return out;
    }
    // Used in failure messages, to show the requests that a comparison by path leaves out.
    std::string everything() const {
        std::lock_guard lock(m_mutex);
        std::string all;
        for (const std::string &line : m_arrived) all += "\n  " + line;
        return all;
    }

  private:
    // Declared ahead of the servers and therefore destroyed after them, as their mounted routes
    // use it.
    LocalCloud m_cloud;
    httplib::SSLServer m_server;
    httplib::Server m_idp;
    int m_port = 0;
    int m_idpPort = 0;
    std::thread m_thread, m_idpThread;
    // Guards m_codes and m_arrived, which the server threads write and the test reads; mutable so
    // that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_codes;  // recipient -> last code
    std::vector<std::string> m_arrived;
};

// Gives each road its own folder, certificates, cloud and shell, so that no road sees the users or
// requests of another. The helpers act on visible widgets and run the event loop while they wait,
// since the shell lives on this same thread. A failed ASSERT inside a helper leaves that helper
// but not the test that called it.
class AccountRoads : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must finish before the cloud is made, which loads server.pem and server.key from this
        // folder; asking for the exit status waits for the script to end.
        TinyProcessLib::Process tls(
            {ZELVOR_CLOUD_TLS_SCRIPT, m_folder.filePath("tls").toStdString()});
        ASSERT_EQ(tls.get_exit_status(), 0);
        m_cloud = std::make_unique<RoadCloud>(m_folder.filePath("tls").toStdString());
        // A failed bind does not throw, it shows here as a port that is not positive.
        ASSERT_GT(m_cloud->port(), 0);
        ASSERT_GT(m_cloud->idpPort(), 0);

        FakeZelvordReset();
        FakeZelvordScript("SaveDevices",
                          R"({"message":"success","succeeded":true,"code":200000000})", 0,
                          INT32_MIN);
        // These overrides have to be in place before the injection and the shell are set up below,
        // so that the program starts out on the local addresses. TearDown drops them again.
        AppSettings::set(QStringLiteral("daemon/libraryPath"), QStringLiteral(ZELVOR_FAKE_ZELVORD));
        AppSettings::set(QStringLiteral("cloud/apiBaseUrl"),
                         QStringLiteral("https://127.0.0.1:%1").arg(m_cloud->port()));
        // The server's certificate comes from the authority made for this run, so the client has
        // to be told about it for the TLS connection to be accepted.
        AppSettings::set(QStringLiteral("cloud/caFile"), m_folder.filePath("tls/ca.pem"));
        AppSettings::set(
            QStringLiteral("cloud/callbackUrl"),
            QStringLiteral("http://127.0.0.1:%1/client-callback").arg(m_cloud->idpPort()));
        AppSettings::set(QStringLiteral("cloud/reachabilityHost"), QStringLiteral("localhost"));
        AppSettings::set(QStringLiteral("store/file"), m_folder.filePath("store/prefs.json"));
        AppSettings::set(QStringLiteral("store/keyFile"), m_folder.filePath("store/prefs.key"));

        // As the program's main does; its process-wide set-up (error handlers among it) once
        // per process, the preference store of each road anew.
        configureInjection();
        static bool prepared = false;
        // std::exchange sets the flag and returns its old value: the first road gets false and
        // prepares the program, later ones get true and just open their own store.
        if (!std::exchange(prepared, true))
            prepareZelvor();
        else
            StorageManager::open(m_folder.filePath("store/prefs.json"),
                                 m_folder.filePath("store/prefs.key"));
        // Single sign-on then opens the window that DesktopWebView::current() reports, which the
        // last road waits for and TearDown removes.
        ZelvorIdentityProviderSignIn::webViewOpener() = &DesktopWebView::open;
        m_ui = runZelvor();
        ASSERT_TRUE(spinUntil([this] { return m_ui->shell->isVisible(); }, 30s));
        // The roads start from this screen, as menu() needs its button and its drawer.
        ASSERT_TRUE(waitFor(QStringLiteral("networkScreen")));
    }
    void TearDown() override {
        // Taken down from the outside in: the web view, the shell, the services behind it, then
        // the cloud they talk to. This also runs when SetUp stopped halfway, so the pointers may
        // still be null here, which reset() accepts.
        if (DesktopWebView::current()) delete DesktopWebView::current();
        m_ui.reset();
        getIt().reset();
        m_cloud.reset();
        AppSettings::resetOverrides();
    }

    // The visible widget of that name in the program's window (its dialogs included).
    template <class T = QWidget>
    T *find(const QString &name) const {
        // Null when no visible widget has that name; press() relies on this while it polls.
        return visibleChild<T>(m_ui->shell.get(), name);
    }
    template <class T = QWidget>
    T *waitFor(const QString &name) const {
        return waitForVisibleChild<T>(m_ui->shell.get(), name, 30s);
    }
    // Presses the visible widget of that name, once it is there and enabled.
    void press(const QString &name) {
        QWidget *w = nullptr;
        // The widget is looked up afresh on each turn, because a page change may bring another
        // widget of the same name. The message bars are printed on failure, as they often hold the
        // program's own reason.
        ASSERT_TRUE(spinUntil([&] { return (w = find(name)) && w->isEnabled(); }, 30s))
            << name.toStdString() << " on the screen; bars: " << bars().join(" | ").toStdString();
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    }
    void type(const QString &name, const QString &text) {
        auto *field = waitFor<QLineEdit>(name);
        ASSERT_TRUE(field) << name.toStdString();
        field->setFocus();
        // With the old text selected, typing replaces it and does not append to it.
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    // The side menu's row, once the menu is open.
    void menu(const QString &row) {
        press(QStringLiteral("networkMenu"));
        auto *screen = waitFor<NetworkScreen>(QStringLiteral("networkScreen"));
        ASSERT_TRUE(screen);
        // The drawer slides in and is fully open at x = 0; a click sent earlier would aim at a row
        // that is still moving.
        ASSERT_TRUE(spinUntil([&] { return screen->drawer()->x() == 0; }, 30s));
        press(row);
    }
    // The whole code, pasted into the shown code field as a person pastes it.
    void enterCode(const std::string &code) {
        ZelvorOTPTextField *field = nullptr;
        ASSERT_TRUE(spinUntil(
            [&] {
                // The search covers the whole shell, so fields that are not visible are passed
                // over.
                for (auto *f : m_ui->shell->findChildren<ZelvorOTPTextField *>())
                    if (f->isVisible()) field = f;
                return field != nullptr;
            },
            30s));
        // The whole code is pasted into the first box. No button is pressed afterwards: the roads
        // that use this go straight on to the account picker, so a complete code has to submit
        // itself.
        OtpBox *box = field->box(0);
        box->setFocus();
        QApplication::clipboard()->setText(QString::fromStdString(code));
        QTest::keySequence(box, QKeySequence::Paste);
    }
    std::string waitForCode(const std::string &to) const {
        std::string code;
        // The result of the wait is dropped on purpose: after a timeout the code is empty, and the
        // callers assert on that with the cloud's log in the message.
        spinUntil([&] { return !(code = m_cloud->code(to)).empty(); }, 30s);
        return code;
    }
    // Starts from the network screen and returns right after the press. What comes next depends on
    // the user's second factor, so the caller waits for the code page or the account picker.
    void signIn(const std::string &email, const std::string &password) {
        menu(QStringLiteral("drawerProfile"));
        type(WidgetKeys::inputSignInEmail, QString::fromStdString(email));
        type(WidgetKeys::inputSignInPassword, QString::fromStdString(password));
        press(WidgetKeys::btnSignIn);
    }
    // The account picker, where every sign-in ends, and the user it stored.
    void signedInAs(const char *userId) {
        ASSERT_TRUE(waitFor(QStringLiteral("switchAccountScreen")))
            << "bars: " << bars().join(" | ").toStdString() << m_cloud->everything();
        // Seeing the picker does not tell who signed in, so the stored id is compared as well.
        EXPECT_EQ(StorageManager::readData(QStringLiteral("userId")), QLatin1String(userId));
    }
    QStringList bars() const {
        QStringList texts;
        for (QLabel *l : m_ui->shell->findChildren<QLabel *>(QStringLiteral("flushBarMessage")))
            texts << l->text();
        return texts;
    }
    // The lines that arrived at `paths` are `expected` ("METHOD PATH SHAPE" each), in order.
    void arrivedAs(const std::vector<std::string> &paths,
                   const std::vector<std::string> &expected) {
        // The whole lists are compared, so a missing, repeated or reordered request at these paths
        // fails the road. Requests at other paths do not, though they are printed.
        EXPECT_EQ(m_cloud->arrived(paths), expected) << "everything:" << m_cloud->everything();
    }

    // Holds the certificates and the preference store of one road, and is deleted with the
    // fixture.
    QTemporaryDir m_folder;
    std::unique_ptr<RoadCloud> m_cloud;
    std::unique_ptr<ZelvorUi> m_ui;
};

// Shared by the sign-up and the password reset, which both confirm an e-mail address with a code.
const std::string kSend = "POST /v1/email-verification-codes/send";
const std::string kCheck = "POST /v1/email-verification-codes/check";

// Goes through the agreement, the form, the code and the closing dialog, and ends on the network
// screen and not on the account picker.
TEST_F(AccountRoads, SignUpWithAnEmailCode) {
    menu(QStringLiteral("drawerProfile"));
    press(QStringLiteral("btnSignUpLink"));
    ASSERT_TRUE(waitFor(QStringLiteral("userAgreementScreen")));
    for (const char *box : {"checkPrivacyPolicy", "checkTermsServices"}) {
        auto *check = waitFor<ZelvorLabeledCheckbox>(QLatin1String(box));
        ASSERT_TRUE(check) << box;
        QTest::mouseClick(check->box(), Qt::LeftButton);
    }
    // The agreement page and the code page both have a button of this name. The lookup takes the
    // visible one, so waiting for the next screen keeps the two presses apart.
    press(WidgetKeys::btnVerifyCode);
    ASSERT_TRUE(waitFor(QStringLiteral("signUpScreen")));
    type(WidgetKeys::inputSignUpEmail, QStringLiteral("newcomer@roads.test"));
    type(WidgetKeys::inputSignUpPassword, QStringLiteral("Fresh#Start9"));
    type(WidgetKeys::inputSignUpConfirmPassword, QStringLiteral("Fresh#Start9"));
    press(WidgetKeys::btnSignUp);
    ASSERT_TRUE(waitFor(QStringLiteral("verificationCodeScreen")));
    // The cloud hands over the code it would have mailed, filed under the address typed above.
    const std::string code = waitForCode("newcomer@roads.test");
    ASSERT_FALSE(code.empty()) << m_cloud->everything();
    type(WidgetKeys::inputCode, QString::fromStdString(code));
    press(WidgetKeys::btnVerifyCode);
    press(QStringLiteral("btnAuthDialogOk"));
    ASSERT_TRUE(waitFor(QStringLiteral("networkScreen")));

    arrivedAs(
        {kSend, kCheck, "POST /v1/accounts/register"},
        {kSend + R"( {"email":"text","type":"text"})",
         kCheck + R"( {"email":"text","verificationCode":"text"})",
         R"(POST /v1/accounts/register {"email":"text","password":"text","verificationCode":"text"})"});
    // Shapes hide the values, so the password itself is checked in the cloud's own record.
    EXPECT_EQ(m_cloud->credentials("newcomer@roads.test").value("password", ""), "Fresh#Start9");
}

// Signing in afterwards with the new password shows that the change holds for later requests too.
TEST_F(AccountRoads, PasswordResetWithAnEmailCodeThenASignInWithTheNewPassword) {
    menu(QStringLiteral("drawerProfile"));
    press(QStringLiteral("btnForgotPassword"));
    type(WidgetKeys::inputChangePasswordEmail, QStringLiteral("ivy@roads.test"));
    press(WidgetKeys::btnChangePassword);
    ASSERT_TRUE(waitFor(QStringLiteral("verificationCodeScreen")));
    const std::string code = waitForCode("ivy@roads.test");
    ASSERT_FALSE(code.empty()) << m_cloud->everything();
    type(WidgetKeys::inputCode, QString::fromStdString(code));
    press(WidgetKeys::btnVerifyCode);
    ASSERT_TRUE(waitFor(QStringLiteral("newPasswordScreen")));
    type(WidgetKeys::inputNewPassword, QStringLiteral("Renewed#Key7"));
    type(WidgetKeys::inputNewConfirmPassword, QStringLiteral("Renewed#Key7"));
    press(WidgetKeys::btnNewPassword);
    // Waits for the change in the cloud's record, which no screen shows directly.
    ASSERT_TRUE(spinUntil(
        [&] {
            return m_cloud->credentials("ivy@roads.test").value("password", "") == "Renewed#Key7";
        },
        30s))
        << m_cloud->everything();
    // The sign-in below opens the side menu, so the road must be back on this screen first.
    ASSERT_TRUE(waitFor(QStringLiteral("networkScreen")));

    signIn("ivy@roads.test", "Renewed#Key7");
    signedInAs("u-ivy");
    // The single login line belongs to the sign-in; the reset itself must not send one.
    arrivedAs(
        {kSend, kCheck, "POST /v1/accounts/users/reset-password", "POST /v1/accounts/users/login"},
        {kSend + R"( {"email":"text","type":"text"})",
         kCheck + R"( {"email":"text","verificationCode":"text"})",
         R"(POST /v1/accounts/users/reset-password {"email":"text","password":"text","verificationCode":"text"})",
         R"(POST /v1/accounts/users/login {"email":"text","password":"text"})"});
}

TEST_F(AccountRoads, SignInWithAnSmsCode) {
    // The demo data sets no password, so it is taken from the credentials the cloud reports.
    signIn("sam@roads.test", m_cloud->credentials("sam@roads.test").value("password", ""));
    ASSERT_TRUE(waitFor(QStringLiteral("phoneNumberCodeScreen"))) << m_cloud->everything();
    // This code is filed under the phone number from the demo data, not under the e-mail address.
    const std::string code = waitForCode("+15550123");
    ASSERT_FALSE(code.empty()) << m_cloud->everything();
    enterCode(code);
    signedInAs("u-sam");
    // The password login alone does not finish this road: the SMS code is checked and then sent
    // along with an access code. In that last body the SMS field holds text, while the other two
    // factors are present but null.
    arrivedAs(
        {"POST /v1/accounts/users/login", "POST /v1/sms-verification-codes/send",
         "POST /v1/sms-verification-codes/check", "POST /v1/accounts/users/login-by-access-code"},
        {R"(POST /v1/accounts/users/login {"email":"text","password":"text"})",
         R"(POST /v1/sms-verification-codes/send {"phoneNumber":"text","type":"integer"})",
         R"(POST /v1/sms-verification-codes/check {"phoneNumber":"text","verificationCode":"text"})",
         R"(POST /v1/accounts/users/login-by-access-code {"accessCode":"text","appAuthCode":"null","smsAuthCode":"text","emailAuthCode":"null"})"});
}

TEST_F(AccountRoads, SignInWithAnAuthenticatorApp) {
    const nlohmann::json ada = m_cloud->credentials("ada@roads.test");
    signIn("ada@roads.test", ada.value("password", ""));
    ASSERT_TRUE(waitFor(QStringLiteral("authenticationCodeScreen"))) << m_cloud->everything();
    // What the user's authenticator app shows now.
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // Worked out once the code page is up, because an authenticator code depends on the time and
    // soon expires. The shared secret comes from the cloud's credentials, as an app would have
    // stored it.
    enterCode(LocalCloud::AuthenticatorCode(ada.value("authenticatorSecret", ""), now));
    signedInAs("u-ada");
    // The check path is asked for but has no expected line, so a request to it would fail the
    // road: unlike the SMS code, this one goes straight into the login by access code.
    arrivedAs(
        {"POST /v1/accounts/users/login", "POST /v1/app-verification-codes/check",
         "POST /v1/accounts/users/login-by-access-code"},
        {R"(POST /v1/accounts/users/login {"email":"text","password":"text"})",
         R"(POST /v1/accounts/users/login-by-access-code {"accessCode":"text","appAuthCode":"text","smsAuthCode":"null","emailAuthCode":"null"})"});
}

// The identity provider's page in the program's own web view window: the person picks the
// account there, and the provider sends the window back to the callback address.
TEST_F(AccountRoads, SingleSignOnThroughTheWebViewWindow) {
#ifdef ZELVOR_SANITIZED_BUILD
    GTEST_SKIP()
        << "the browser engine is not built with the sanitizers; tested in the plain build";
#endif
    // The road runs on a real X display; under another platform, such as offscreen, it is skipped
    // and not failed.
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        GTEST_SKIP() << "no X server: " << QGuiApplication::platformName().toStdString();
    menu(QStringLiteral("drawerProfile"));
    press(QStringLiteral("btnSso_google"));
    QWebEngineView *view = nullptr;
    ASSERT_TRUE(spinUntil(
        [&] {
            // Looked up on each turn, as the window appears some time after the press and is null
            // until then.
            view = DesktopWebView::current()
                       ? DesktopWebView::current()->findChild<QWebEngineView *>()
                       : nullptr;
            // The title shows that the provider's page has arrived, so the script below finds its
            // links.
            return view && view->title() == QStringLiteral("Local identity provider");
        },
        60s))
        << m_cloud->everything();
    // The call returns before the script has run. The click leads on to the callback address, and
    // the wait for the account picker covers the rest.
    view->page()->runJavaScript(
        QStringLiteral("for (const a of document.querySelectorAll('a'))"
                       "  if (a.textContent === 'ivy@roads.test') a.click();"));
    signedInAs("u-ivy");
    // The window has to close by itself once the sign-in is through; TearDown would otherwise hide
    // that it stayed open.
    EXPECT_TRUE(spinUntil([] { return DesktopWebView::current() == nullptr; }));
    // The second request carries a code and a state and no password, so the sign-in rests on what
    // the provider sent back.
    arrivedAs({"POST /v1/accounts/users/sso-init", "POST /v1/accounts/users/sso-login"},
              {R"(POST /v1/accounts/users/sso-init {"provider":"text","callbackUrl":"text"})",
               R"(POST /v1/accounts/users/sso-login {"code":"text","state":"text"})"});
}

}  // namespace
