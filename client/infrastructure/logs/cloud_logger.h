#pragma once
// The cloud log's transport to Google Cloud Logging (API v2, entries:write) as a service
// account: a JWT signed with the account's key buys an access token from the token endpoint,
// renewed before it runs out. One entry per write, no queue beyond a token being fetched, no
// retry; a failed write is dropped without a trace.
#include <QDateTime>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>

#include "domain/core/json_record.h"
#include "domain/logs/log_transport.h"

class QNetworkAccessManager;
struct ServiceAccountKey;

class CloudLogger final : public LogTransport {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CloudLogger)

  public:
    struct Options {
        QString credentialsFile;  // service-account key file (JSON), supplied at deployment
        QString projectId;        // empty: the key file's "project_id"
        QString logId;
        QUrl writeUrl;  // entries:write
        QUrl tokenUrl;  // empty: the key file's "token_uri"

        // From the settings "logging/credentialsFile", "logging/projectId", "logging/logId",
        // "logging/writeUrl" and "logging/tokenUrl".
        static Options fromSettings();
    };

    explicit CloudLogger(Options options, QObject *parent = nullptr);
    ~CloudLogger() override;

    // Reads the credentials and obtains the first access token.
    QFuture<std::optional<QString>> initialise() override;
    bool ready() const { return m_ready; }
    // Before initialise has succeeded nothing is sent.
    void send(const QString &severity, const QString &text, const LogDetail &detail) override;

  private:
    using TokenWaiter = std::function<void(bool)>;
    void withToken(TokenWaiter waiter);
    void fetchToken();
    void write(const Json &entry, const QString &text);

    Options m_options;
    QNetworkAccessManager *m_network;
    std::unique_ptr<ServiceAccountKey> m_key;
    bool m_ready = false;
    QByteArray m_accessToken;
    QDateTime m_tokenExpiry;
    bool m_fetching = false;
    std::deque<TokenWaiter> m_waiting;
};
