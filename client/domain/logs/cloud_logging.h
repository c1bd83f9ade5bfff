#pragma once
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>
#include <deque>
#include <memory>
#include <optional>

#include "domain/core/json_record.h"
#include "domain/logs/log_detail.h"

class QNetworkAccessManager;
struct ServiceAccountKey;
class SessionValues;

// Writes error events to Google Cloud Logging (API v2, entries:write) as a service account:
// a JWT signed with the account's key buys an access token from the token endpoint, renewed
// before it runs out. One entry per write, no queue beyond a token being fetched, no retry; a
// failed write is dropped without a trace, so a failing log road cannot feed itself.
class CloudLogger final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CloudLogger)

  public:
    struct Options {
        QString credentialsFile;  // service-account key file (JSON), supplied at deployment
        QString projectId;        // empty: the key file's "project_id"
        QString logId;
        QUrl writeUrl;  // entries:write
        QUrl tokenUrl;  // empty: the key file's "token_uri"
    };

    explicit CloudLogger(Options options, QObject *parent = nullptr);
    ~CloudLogger() override;

    // Reads the credentials and obtains the first access token; answers the error, or nothing
    // when the logger is ready.
    QFuture<std::optional<QString>> initialise();
    bool ready() const { return m_ready; }

    // Sends one entry, labelled with the current sign-in, and returns at once; before
    // initialise has succeeded nothing is sent.
    void logEvent(const QString &name, const QString &text);

    // "CRITICAL" for "critical" and the other standard names; anything else is "ERROR" and its
    // name goes in front of the text as "[name] ".
    static std::pair<QString, QString> severityAndText(const QString &name, const QString &text);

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

// The program's cloud log: one logger for the run, set up by initialise from the settings
// "logging/credentialsFile", "logging/projectId", "logging/logId", "logging/writeUrl" and
// "logging/tokenUrl". Until it is ready, events go to the local log only.
class CloudLogging {
  public:
    static QFuture<std::optional<QString>> initialise();
    static void logEvent(const QString &name, const QString &text);
    // Where the label's user and account ids come from (the preference store); without it
    // they are null.
    static void useSessionValues(const SessionValues *session);
    static LogDetail getLogDetail();
    static QString getPlatform();
    static CloudLogger::Options optionsFromSettings();
};
