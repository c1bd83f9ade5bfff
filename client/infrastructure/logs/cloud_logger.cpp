/*
 * Sends log entries to Google Cloud Logging, signing in with a service-account key. initialise
 * must come first: it loads the key, settles the project and token endpoint, and obtains a first
 * access token, without which send drops its entries. After that, send builds an entry and passes
 * it through withToken, which calls write at once while the token is valid or queues it until
 * fetchToken has a new one. All waiting entries share one token request and its outcome.
 */
#include "infrastructure/logs/cloud_logger.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QUrlQuery>

#include "domain/config/settings.h"

Q_LOGGING_CATEGORY(lcCloudLog, "zelvor.cloudlog")

namespace {

const QString kScope = QStringLiteral("https://www.googleapis.com/auth/logging.write");
// A token is renewed this long before the endpoint says it runs out.
constexpr int kRenewMarginSeconds = 60;
constexpr int kTransferTimeoutMs = 30000;

// The parts of a signed token use the URL alphabet without "=" padding. A signature of 256 bytes,
// for example, becomes 342 characters instead of 344.
QByteArray base64Url(const QByteArray &bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray compact(const Json &j) {
    return QByteArray::fromStdString(json_record::dump(j));
}

}  // namespace

// The parts of a service-account key file that the flow needs. The private key never leaves
// this object.
struct ServiceAccountKey {
    // The email is required and becomes the issuer of the assertion. The three fields after it may
    // be empty: the key id is then left out of the header, and the project and token endpoint must
    // come from the settings.
    std::string clientEmail;
    std::string privateKeyId;
    std::string projectId;
    std::string tokenUri;
    // Owned by this object and freed in the destructor, so the object is held through a unique_ptr
    // and must not be copied: two copies would free the same key.
    EVP_PKEY *key = nullptr;

    ~ServiceAccountKey() { EVP_PKEY_free(key); }

    // Answers null and sets *error on failure, so error must point to a string. Unreadable JSON, a
    // missing required field and an unusable PEM text all end in the same message.
    static std::unique_ptr<ServiceAccountKey> load(const QString &path, QString *error) {
        QFile file(path);
        if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("no logging credentials at %1").arg(path);
            return nullptr;
        }
        QByteArray bytes = file.readAll();
        auto account = std::make_unique<ServiceAccountKey>();
        try {
            Json j = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
            account->clientEmail = j.at("client_email").get<std::string>();
            account->privateKeyId = j.value("private_key_id", std::string());
            account->projectId = j.value("project_id", std::string());
            account->tokenUri = j.value("token_uri", std::string());
            // Taken by reference so that the wipe below overwrites the text inside the parsed
            // document and not a copy of it.
            auto &pem = j.at("private_key").get_ref<std::string &>();
            // The BIO reads straight from pem without copying it, so the wipe has to wait until
            // the key is parsed and the BIO freed.
            BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
            account->key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
            BIO_free(bio);
            OPENSSL_cleanse(pem.data(), pem.size());
        } catch (const Json::exception &) {
            account->key = nullptr;
        }
        // The raw file text holds the private key too, and is wiped on the success and the failure
        // path alike.
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
        if (!account->key) {
            *error = QStringLiteral("the logging credentials are not a service-account key");
            return nullptr;
        }
        return account;
    }

    // The signed assertion of the service-account flow (RS256).
    QByteArray assertion(const QString &audience) const {
        // Issue time and expiry come from one clock reading, so the assertion is valid for exactly
        // 3600 seconds from now.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
        if (!privateKeyId.empty()) header["kid"] = privateKeyId;
        Json claims = {{"iss", clientEmail},
                       {"scope", kScope.toStdString()},
                       {"aud", audience.toStdString()},
                       {"iat", now},
                       {"exp", now + 3600}};
        // The signature covers these exact bytes, so the same text is signed and sent; writing the
        // JSON a second time could change it.
        const QByteArray signingInput =
            base64Url(compact(header)) + '.' + base64Url(compact(claims));
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        // The first EVP_DigestSign call has no buffer and only reports the largest possible
        // signature size. The second one signs and sets length to the size really used, to which
        // the array is then cut. Any failure answers an empty array.
        size_t length = 0;
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &length,
                           reinterpret_cast<const unsigned char *>(signingInput.constData()),
                           static_cast<size_t>(signingInput.size())) != 1)
            return {};
        QByteArray signature(static_cast<qsizetype>(length), Qt::Uninitialized);
        if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                           reinterpret_cast<const unsigned char *>(signingInput.constData()),
                           static_cast<size_t>(signingInput.size())) != 1)
            return {};
        signature.resize(static_cast<qsizetype>(length));
        return signingInput + '.' + base64Url(signature);
    }
};

CloudLogger::Options CloudLogger::Options::fromSettings() {
    const QString defaultCredentials =
        QCoreApplication::applicationDirPath() + QStringLiteral("/assets/logger.json");
    // The values follow the order of the fields in Options. An empty project id or token URL is
    // allowed here and means that initialise takes it from the key file.
    return {
        AppSettings::text(QStringLiteral("logging/credentialsFile"), defaultCredentials),
        AppSettings::text(QStringLiteral("logging/projectId"), QString()),
        AppSettings::text(QStringLiteral("logging/logId"), QStringLiteral("zelvor_dodozeda")),
        QUrl(AppSettings::text(QStringLiteral("logging/writeUrl"),
                               QStringLiteral("https://logging.googleapis.com/v2/entries:write"))),
        QUrl(AppSettings::text(QStringLiteral("logging/tokenUrl"), QString())),
    };
}

CloudLogger::CloudLogger(Options options, QObject *parent)
    : LogTransport(parent),
      m_options(std::move(options)),
      m_network(new QNetworkAccessManager(this)) {
    // A token or write endpoint that never answers must not hold every later event back.
    m_network->setTransferTimeout(kTransferTimeoutMs);
}

// Defined here, where ServiceAccountKey is a complete type, so that m_key can destroy the key it
// holds.
CloudLogger::~CloudLogger() = default;

QFuture<std::optional<QString>> CloudLogger::initialise() {
    // Shared because the answer function is copied into the token waiter, which may run long after
    // this method has returned, and a QPromise cannot be copied.
    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    promise->start();
    QFuture<std::optional<QString>> future = promise->future();
    auto answer = [promise](std::optional<QString> error) {
        promise->addResult(std::move(error));
        promise->finish();
    };
    QString error;
    m_key = ServiceAccountKey::load(m_options.credentialsFile, &error);
    if (!m_key) {
        answer(error);
        return future;
    }
    // A project or token endpoint from the settings wins over the one in the key file.
    if (m_options.projectId.isEmpty())
        m_options.projectId = QString::fromStdString(m_key->projectId);
    if (m_options.tokenUrl.isEmpty())
        m_options.tokenUrl = QUrl(QString::fromStdString(m_key->tokenUri));
    if (m_options.projectId.isEmpty() || !m_options.tokenUrl.isValid() ||
        m_options.tokenUrl.isEmpty()) {
        m_key.reset();
        answer(QStringLiteral("the logging credentials name no project or token endpoint"));
        return future;
    }
    withToken([this, answer](bool ok) {
        // Opens or closes send according to the first token. A later failed renewal does not
        // change it, so the next entry asks for a token again.
        m_ready = ok;
        answer(ok ? std::nullopt
                  : std::optional<QString>(QStringLiteral("no access token for cloud logging")));
    });
    return future;
}

// Runs the waiter at once when the token is still valid, otherwise when the fetch ends, with false
// if it failed. Callers must therefore cope with both an immediate and a later call.
void CloudLogger::withToken(TokenWaiter waiter) {
    if (!m_accessToken.isEmpty() && QDateTime::currentDateTimeUtc() < m_tokenExpiry) {
        waiter(true);
        return;
    }
    // Queued before the fetch starts, so that its outcome reaches this waiter too. While a fetch
    // is running, further waiters only join the queue.
    m_waiting.push_back(std::move(waiter));
    if (!m_fetching) fetchToken();
}

void CloudLogger::fetchToken() {
    m_fetching = true;
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("grant_type"),
                      QStringLiteral("urn:ietf:params:oauth:grant-type:jwt-bearer"));
    // The assertion names as its audience the same URL it is posted to. Its characters are
    // letters, digits, "-", "_" and ".", so form encoding leaves it intact.
    form.addQueryItem(QStringLiteral("assertion"),
                      QString::fromLatin1(m_key->assertion(m_options.tokenUrl.toString())));
    QNetworkRequest request(m_options.tokenUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    QNetworkReply *reply = m_network->post(request, form.toString(QUrl::FullyEncoded).toLatin1());
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        bool ok = false;
        if (reply->error() == QNetworkReply::NoError) {
            const QByteArray body = reply->readAll();
            try {
                Json j = Json::parse(body.constData(), body.constData() + body.size());
                m_accessToken = QByteArray::fromStdString(j.at("access_token").get<std::string>());
                // A reply without "expires_in" counts as one hour, so the token is used for 3600 -
                // 60 = 3540 seconds.
                const qint64 lifetime = j.value("expires_in", 3600);
                m_tokenExpiry =
                    QDateTime::currentDateTimeUtc().addSecs(lifetime - kRenewMarginSeconds);
                ok = !m_accessToken.isEmpty();
            } catch (const Json::exception &) {
                ok = false;
            }
        }
        // With the token cleared, the next withToken call starts a new fetch.
        if (!ok) m_accessToken.clear();
        // The flag is reset and the queue emptied before any waiter runs. A waiter that asks for a
        // token again then adds to the fresh queue and can start a fetch, without disturbing the
        // loop below.
        m_fetching = false;
        std::deque<TokenWaiter> waiting;
        waiting.swap(m_waiting);
        for (auto &w : waiting) w(ok);
    });
}

void CloudLogger::send(const QString &severity, const QString &text, const LogDetail &detail) {
    if (!m_ready) return;
    Json entry = Json::object();
    // With project "p1" and log id "app" this gives "projects/p1/logs/app".
    entry["logName"] = QStringLiteral("projects/%1/logs/%2")
                           .arg(m_options.projectId, m_options.logId)
                           .toStdString();
    entry["resource"] = {{"type", "global"}};
    entry["severity"] = severity.toStdString();
    entry["jsonPayload"] = {{"message", text.toStdString()}};
    entry["labels"] = {{"detail", detail.toJson()}};
    // The entry and text are captured by value because the waiter may run after send has returned.
    // When no token can be had, the entry is dropped.
    withToken([this, entry, text](bool ok) {
        if (ok) write(entry, text);
    });
}

void CloudLogger::write(const Json &entry, const QString &text) {
    // The endpoint takes a list of entries; each request carries just one.
    Json body = {{"entries", Json::array({entry})}};
    QNetworkRequest request(m_options.writeUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Called straight from a waiter that was told true, so m_accessToken is set at this point.
    request.setRawHeader("Authorization", "Bearer " + m_accessToken);
    QNetworkReply *reply = m_network->post(request, compact(body));
    // The text is kept only for the local confirmation; an entry is posted once and not repeated
    // after an error.
    connect(reply, &QNetworkReply::finished, this, [reply, text] {
        reply->deleteLater();
        if (reply->error() == QNetworkReply::NoError)
            qCInfo(lcCloudLog).noquote() << "log entry sent:" << text;
    });
}
