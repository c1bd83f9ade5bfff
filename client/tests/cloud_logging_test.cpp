// Cloud logging: the events, labelled with the sign-in, on their way to the transport; and the
// transport's service-account flow against fake token and logging endpoints on loopback that
// check the signed assertion and record the entries.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QFile>
#include <QPointer>
#include <QUrlQuery>

#include "client_test_env.h"
#include "domain/config/settings.h"
#include "domain/core/async.h"
#include "domain/logs/cloud_logging.h"
#include "fake_cloud.h"
#include "infrastructure/logs/cloud_logger.h"
#include "presentation/common/storage_manager.h"

namespace {

// Writes the key into a memory BIO and returns it as PEM text. The private key is written without
// encryption, as the null cipher and password arguments say.
std::string pem(EVP_PKEY *key, bool privatePart) {
    BIO *bio = BIO_new(BIO_s_mem());
    if (privatePart)
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PUBKEY(bio, key);
    char *data = nullptr;
    // `data` points into the BIO's own buffer, which has no terminating zero. The string is
    // therefore built with the length, and before BIO_free releases the buffer.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

// The parts of a JWT use the URL alphabet, with - and _ in place of + and /, and come without
// padding, which Qt accepts here.
QByteArray fromBase64Url(const std::string &s) {
    return QByteArray::fromBase64(QByteArray::fromStdString(s), QByteArray::Base64UrlEncoding);
}

// Stands in for the token endpoint and entries:write; checks what a real one would.
class FakeLogging {
  public:
    // Makes a new key for each instance and registers both endpoints. Their handlers capture
    // `this`, so the object must stay where it was constructed. The given lifetime goes out as
    // expires_in and decides how soon a logger has to renew its token.
    explicit FakeLogging(int lifetimeSeconds) : m_key(EVP_RSA_gen(2048)) {
        m_cloud.on("/token", [this, lifetimeSeconds](const FakeCloud::Request &r) {
            const QUrlQuery form(QString::fromStdString(r.body));
            const std::string jwt =
                form.queryItemValue(QStringLiteral("assertion"), QUrl::FullyDecoded).toStdString();
            // Full decoding turns escapes such as %3A back into the colons of the grant type
            // before the comparison.
            const bool ok = form.queryItemValue(QStringLiteral("grant_type"), QUrl::FullyDecoded) ==
                                QStringLiteral("urn:ietf:params:oauth:grant-type:jwt-bearer") &&
                            verify(jwt);
            // Tokens are numbered at-1, at-2 and so on. The counter also rises for a request that
            // is then refused.
            const std::string token = "at-" + std::to_string(++m_tokens);
            return ok ? FakeCloud::Reply{200, "application/json",
                                         R"({"access_token":")" + token + R"(","expires_in":)" +
                                             std::to_string(lifetimeSeconds) + "}"}
                      : FakeCloud::Reply{400, "application/json", R"({"error":"invalid_grant"})"};
        });
        // Accepts any token that begins with "at-", whatever its number or age; whether a token
        // was renewed is seen from the number of token requests. m_writeStatus is read anew for
        // each write, so failWrites() also takes effect in the middle of a test.
        m_cloud.on("/v2/entries:write", [this](const FakeCloud::Request &r) {
            if (!r.header("authorization") ||
                r.header("authorization")->rfind("Bearer at-", 0) != 0)
                return FakeCloud::Reply{401, "application/json", "{}"};
            return FakeCloud::Reply{m_writeStatus, "application/json", "{}"};
        });
    }
    ~FakeLogging() { EVP_PKEY_free(m_key); }

    // A service-account key file in the shape Google issues them.
    void writeCredentials(const QString &path) const {
        // token_uri leads back to this fake, so the logger signs in on loopback. verify() expects
        // the same address as the audience of the assertion.
        Json key = {{"type", "service_account"},
                    {"project_id", "proj-1"},
                    {"private_key_id", "kid-1"},
                    {"private_key", pem(m_key, true)},
                    {"client_email", "logger@proj-1.iam.example"},
                    {"token_uri", m_cloud.baseUrl() + "/token"}};
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(key.dump()));
    }
    // Nothing here names the project: the proj-1 in the expected logName can only come from the
    // key file.
    CloudLogger::Options options(const QString &credentials) const {
        return {credentials, QString(), QStringLiteral("zelvor_dodozeda"),
                QUrl(QString::fromStdString(m_cloud.baseUrl() + "/v2/entries:write")), QUrl()};
    }
    // Parses the recorded writes afresh on each call and joins their entries in order of arrival.
    // It reads requests, not replies, so an entry counts even if its write was refused.
    std::vector<Json> entries() const {
        std::vector<Json> out;
        for (const auto &r : m_cloud.requests())
            if (r.path == "/v2/entries:write") {
                const Json body = Json::parse(r.body);
                for (const Json &e : body["entries"]) out.push_back(e);
            }
        return out;
    }
    int tokenRequests() const {
        int n = 0;
        for (const auto &r : m_cloud.requests()) n += r.path == "/token";
        return n;
    }
    // Counts everything that is not a token request, which holds as long as the logger uses just
    // these two paths.
    int writes() const { return static_cast<int>(m_cloud.requests().size()) - tokenRequests(); }
    void failWrites() { m_writeStatus = 503; }
    std::string privateKeyPem() const { return pem(m_key, true); }

  private:
    // Checks a JWT as a token endpoint would: three parts, an RS256 signature over the first two,
    // and the expected claims. For "aa.bb.cc" the dots are at 2 and 5, the signed text is "aa.bb",
    // the claims are the 2 characters from 3, and the signature starts at 6.
    bool verify(const std::string &jwt) {
        const auto first = jwt.find('.');
        // With no dot at all, first + 1 wraps round to 0 and this search fails as well, so the
        // test on the next line catches both cases.
        const auto second = jwt.find('.', first + 1);
        if (first == std::string::npos || second == std::string::npos) return false;
        // The signature covers the two parts in their encoded form, so this text must not be
        // decoded before it is verified.
        const std::string signingInput = jwt.substr(0, second);
        const QByteArray signature = fromBase64Url(jwt.substr(second + 1));
        const Json header = Json::parse(fromBase64Url(jwt.substr(0, first)).toStdString());
        const Json claims =
            Json::parse(fromBase64Url(jwt.substr(first + 1, second - first - 1)).toStdString());
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        // The second call runs only if the first succeeded. The result is kept in a variable so
        // that the context is freed on either outcome.
        const bool signedOk =
            EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, m_key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.constData()),
                             static_cast<size_t>(signature.size()),
                             reinterpret_cast<const unsigned char *>(signingInput.data()),
                             signingInput.size()) == 1;
        EVP_MD_CTX_free(ctx);
        // kid has to match private_key_id from the key file, and the assertion must be valid for
        // exactly 3600 seconds.
        return signedOk && header["alg"] == "RS256" && header["kid"] == "kid-1" &&
               claims["iss"] == "logger@proj-1.iam.example" &&
               claims["scope"] == "https://www.googleapis.com/auth/logging.write" &&
               claims["aud"] == m_cloud.baseUrl() + "/token" &&
               claims["exp"].get<long long>() - claims["iat"].get<long long>() == 3600;
    }

    EVP_PKEY *m_key;
    FakeCloud m_cloud;
    // Atomic, so that a handler running on another thread can use these two while the test reads
    // or changes them.
    std::atomic<int> m_tokens{0};
    std::atomic<int> m_writeStatus{200};
};

// Records what it is given; its initialise answers `error`.
class RecordingTransport final : public LogTransport {
  public:
    explicit RecordingTransport(std::optional<QString> error = std::nullopt)
        : m_error(std::move(error)) {}
    QFuture<std::optional<QString>> initialise() override { return readyFuture(m_error); }
    void send(const QString &severity, const QString &text, const LogDetail &detail) override {
        // One text per event, as severity|text|detail, which lets a test compare the whole
        // sequence at once. The arg() call with several arguments replaces in a single pass, so a
        // %1 inside the text would stay untouched.
        sent << QStringLiteral("%1|%2|%3")
                    .arg(severity, text, QString::fromStdString(detail.toJson()));
    }
    QStringList sent;

  private:
    std::optional<QString> m_error;
};

// The label of an event without a sign-in: both ids are absent, and toJson() writes them as null.
const LogDetail kSignedOut{std::nullopt, "linux", std::nullopt};

}  // namespace

// Until a transport is ready, and after it is gone, events stay in the local log; a ready one
// takes each event with its severity and the sign-in of the moment.
TEST(CloudLogging, EventsGoToTheReadyTransportLabelledWithTheSignIn) {
    ScopedStore store;
    LogCapture log;
    auto refusing = std::make_unique<RecordingTransport>(QStringLiteral("no key"));
    // A QPointer becomes null when its object is deleted, which is how the test sees that the
    // refused transport did not stay alive.
    QPointer<RecordingTransport> refused = refusing.get();
    // Two layers of optional: the outer one is empty if the future did not finish in time, the
    // inner one holds the transport's error, or nothing on success.
    EXPECT_EQ(await(CloudLogging::initialise(std::move(refusing))),
              std::optional<std::optional<QString>>(QStringLiteral("no key")));
    // "ZelvordImpl" is not a severity. Such a tag goes out as ERROR with the tag in brackets
    // before the text, whereas "critical" below becomes the severity itself and leaves the text
    // alone.
    CloudLogging::logEvent(QStringLiteral("ZelvordImpl"), QStringLiteral("OnError: early"));
    EXPECT_TRUE(log.anyContains(
        QStringLiteral("not sent to cloud logging: ERROR [ZelvordImpl] OnError: early")));
    // An object released with deleteLater() goes away only when its DeferredDelete event is
    // handled, so those events are delivered before the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(refused.isNull());

    auto made = std::make_unique<RecordingTransport>();
    // Ownership moves into CloudLogging on the next line; the plain pointer is kept to read what
    // was sent.
    RecordingTransport *transport = made.get();
    const auto ready = await(CloudLogging::initialise(std::move(made)));
    ASSERT_TRUE(ready.has_value());
    ASSERT_EQ(*ready, std::nullopt);
    CloudLogging::logEvent(QStringLiteral("critical"), QStringLiteral("boom"));
    // Stored between two events on the same transport: the first must carry null ids and the
    // second u1 and acc1, so the label is made for each event and not once at the start.
    StorageManager::saveData(QStringLiteral("userId"), QStringLiteral("u1"));
    StorageManager::saveData(QStringLiteral("accountId"), QStringLiteral("acc1"));
    CloudLogging::logEvent(QStringLiteral("ZelvordImpl"), QStringLiteral("OnError: x"));
    EXPECT_EQ(
        transport->sent,
        QStringList({
            R"(CRITICAL|boom|{"userId":null,"platform":"linux","accountId":null})",
            R"(ERROR|[ZelvordImpl] OnError: x|{"userId":"u1","platform":"linux","accountId":"acc1"})",
        }));

    // Deletes the transport behind CloudLogging's back. The next event must fall back to the local
    // log instead of reaching a dead object.
    delete transport;
    CloudLogging::logEvent(QStringLiteral("error"), QStringLiteral("late"));
    EXPECT_TRUE(log.anyContains(QStringLiteral("not sent to cloud logging: ERROR late")));
}

TEST(CloudLogging, EntriesGoOutThroughTheServiceAccountFlow) {
    ScopedStore store;
    FakeLogging fake(3600);
    const QString credentials = store.path(QStringLiteral("logger.json"));
    fake.writeCredentials(credentials);
    CloudLogger logger(fake.options(credentials));
    LogCapture log;

    // Sent before initialise(), so it must not be kept for later: exactly two entries are expected
    // below.
    logger.send(QStringLiteral("CRITICAL"), QStringLiteral("too early"), kSignedOut);  // dropped
    const auto initialised = await(logger.initialise());
    ASSERT_TRUE(initialised.has_value());
    ASSERT_EQ(*initialised, std::nullopt);
    logger.send(QStringLiteral("CRITICAL"), QStringLiteral("boom"), kSignedOut);
    logger.send(QStringLiteral("ERROR"),
                QStringLiteral("[ZelvordImpl] OnError: isConnectedZelvord: x"),
                LogDetail{"u1", "linux", "acc1"});
    ASSERT_TRUE(spinUntil([&] { return fake.entries().size() == 2; }));
    // An entry that the fake has recorded is not yet a reply that the logger has handled, so the
    // logger's own lines are waited for separately.
    ASSERT_TRUE(spinUntil(
        [&] { return log.lines().filter(QStringLiteral("log entry sent:")).size() == 2; }));

    // Each entry is a write of its own, and writes may run side by side: take them by message.
    auto entries = fake.entries();
    if (entries[0]["jsonPayload"]["message"] != "boom") std::swap(entries[0], entries[1]);
    // The detail label is JSON text inside a JSON string, hence the escaped quotes. Comparing the
    // whole dump also fixes the order of the keys.
    EXPECT_EQ(
        entries[0].dump(),
        R"({"logName":"projects/proj-1/logs/zelvor_dodozeda","resource":{"type":"global"},)"
        R"("severity":"CRITICAL","jsonPayload":{"message":"boom"},)"
        R"("labels":{"detail":"{\"userId\":null,\"platform\":\"linux\",\"accountId\":null}"}})");
    EXPECT_EQ(entries[1]["severity"], "ERROR");
    EXPECT_EQ(entries[1]["jsonPayload"]["message"], "[ZelvordImpl] OnError: isConnectedZelvord: x");
    EXPECT_EQ(entries[1]["labels"]["detail"],
              R"({"userId":"u1","platform":"linux","accountId":"acc1"})");
    // With a lifetime of 3600 seconds, the one token serves both writes.
    EXPECT_EQ(fake.tokenRequests(), 1);
    EXPECT_TRUE(log.anyContains(QStringLiteral("log entry sent: [ZelvordImpl] OnError:")));

    // A write that fails leaves no trace and starts nothing more.
    fake.failWrites();
    // Taken before the failing write, because the fake records that one too and the count must
    // rise by exactly one.
    const int writes = fake.writes();
    logger.send(QStringLiteral("ERROR"), QStringLiteral("lost"), kSignedOut);
    ASSERT_TRUE(spinUntil([&] { return fake.writes() == writes + 1; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(log.anyContains(QStringLiteral("lost")));

    // Neither the key nor a token reaches a log line.
    const std::string keyLine = fake.privateKeyPem().substr(40, 40);
    // The PEM header and its line break take 28 characters, so the 40 characters from offset 40
    // lie within the first 64-character line of key data and contain no line break that could hide
    // a match.
    EXPECT_FALSE(log.anyContains(QString::fromStdString(keyLine)));
    EXPECT_FALSE(log.anyContains(QStringLiteral("at-1")));
}

TEST(CloudLogging, ShortLivedTokensAreRenewedBeforeTheyRunOut) {
    ScopedStore store;
    FakeLogging fake(30);  // inside the renewal margin: every write needs a new token
    const QString credentials = store.path(QStringLiteral("logger.json"));
    fake.writeCredentials(credentials);
    CloudLogger logger(fake.options(credentials));
    // Checks only that initialise finished; a failed start would show up as missing entries below.
    ASSERT_TRUE(await(logger.initialise()).has_value());
    logger.send(QStringLiteral("INFO"), QStringLiteral("one"), kSignedOut);
    logger.send(QStringLiteral("INFO"), QStringLiteral("two"), kSignedOut);  // the same token
    ASSERT_TRUE(spinUntil([&] { return fake.entries().size() == 2; }));
    // One token was requested by initialise and one was shared by the two sends. A request per
    // entry would give three.
    EXPECT_EQ(fake.tokenRequests(), 2);
    // Both entries have the same severity, so the check holds in whichever order they arrived.
    EXPECT_EQ(fake.entries()[1]["severity"], "INFO");
}

TEST(CloudLogging, WithoutUsableCredentialsTheTransportDoesNotStart) {
    ScopedStore store;
    // The path lies in the test's own store and no such file is created, so the failure is that of
    // a missing file.
    AppSettings::set(QStringLiteral("logging/credentialsFile"),
                     store.path(QStringLiteral("none.json")));
    const auto error = await(CloudLogging::initialise(
        std::make_unique<CloudLogger>(CloudLogger::Options::fromSettings())));
    ASSERT_TRUE(error.has_value() && error->has_value());
    EXPECT_TRUE((*error)->contains(QStringLiteral("no logging credentials")));

    QFile bad(store.path(QStringLiteral("bad.json")));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    // This file exists and is valid JSON, so the refusal has to come from its contents and not
    // from opening or parsing it.
    bad.write(R"({"client_email":"x","private_key":"not a key"})");
    bad.close();
    CloudLogger logger(CloudLogger::Options{bad.fileName(), {}, {}, QUrl(), QUrl()});
    const auto refused = await(logger.initialise());
    ASSERT_TRUE(refused && refused->has_value());

    // An absent id is printed as null, while an empty platform is printed as nothing at all.
    EXPECT_EQ(LogDetail{}.toString(),
              QStringLiteral("LogDetail(userId: null, platform: , accountId: null)"));
    // Signed out, both ids are null, but the platform is filled in without any caller giving it.
    EXPECT_EQ(CloudLogging::getLogDetail().toJson(),
              R"({"userId":null,"platform":"linux","accountId":null})");
}
