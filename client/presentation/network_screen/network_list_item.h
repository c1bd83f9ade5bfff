#pragma once
// One network of the list: its name and a Connect / Disconnect button. The row asks the daemon
// itself whether its network is connected (when built, before and after each press, and when
// the list machine reports a change for it) and tells the list machine each outcome.
#include <QWidget>
#include <chrono>
#include <functional>
#include <vector>

#include "application/network/network_state.h"
#include "domain/core/clock.h"
#include "domain/network/conf/dns_conf.h"
#include "domain/network/conf/proxy_conf.h"
#include "domain/network/network/network.h"

class NetworkBloc;
class SessionValues;
class Zelvord;
class QLabel;
class QPushButton;

class NetworkListItem final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkListItem)

  public:
    // How long a press waits for the daemon's connect or disconnect.
    static constexpr std::chrono::milliseconds operationLimit{30000};

    struct Deps {
        NetworkBloc &bloc;
        Zelvord &zelvord;
        Clock &clock;
        // The stored sign-in whose user id, account id and token a connect sends.
        const SessionValues &session;
    };

    // `network` is the list's own record: a vyn id the list writes there is seen here.
    NetworkListItem(Deps deps, Network *network, QString userId, std::vector<ProxyConf> proxyConf,
                    std::vector<DnsConf> dnsConf, std::function<void()> disconnectAllCallback,
                    QWidget *parent = nullptr);
    ~NetworkListItem() override;

    // The list was replaced and still holds this row's network (the same id): the row points to
    // the new record and takes its configuration, and keeps a press under way.
    void rebind(Network *network, QString userId, std::vector<ProxyConf> proxyConf,
                std::vector<DnsConf> dnsConf);

    const Network &network() const { return *m_network; }
    QString networkId() const { return m_networkId; }
    bool isConnected() const { return m_isConnected; }
    bool isBusy() const { return m_isBusy; }
    QPushButton *button() const { return m_button; }

  signals:
    // The row outside its button was pressed.
    void openDetails();

  protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

  private:
    // How a press ended: the network disconnected, connected under a vyn id, or neither
    // (a failure, a refusal or no answer), after which the daemon is asked again.
    struct Outcome {
        enum class Kind { disconnected, connected, failed };
        Kind kind;
        std::int64_t vynid = -1;  // when connected

        static Outcome disconnected() { return {Kind::disconnected}; }
        static Outcome failed() { return {Kind::failed}; }
        // Connect's answer: a vyn id, or below zero when it did not connect.
        static Outcome ofConnect(std::int64_t vynid) {
            return vynid < 0 ? failed() : Outcome{Kind::connected, vynid};
        }
    };
    using Done = std::function<void(Outcome)>;

    void onPressed();
    void onConnect(std::int64_t vynid, Done done);
    void connectNetwork(Done done);
    void disconnectNetwork(std::int64_t vynid, Done done);
    // Asks the daemon (unless the vyn id is negative) and shows its answer.
    void isNetworkConnected(std::int64_t vynid, std::function<void(bool)> then = {});
    void setConnected(bool connected);
    void setBusy(bool busy);
    void showName();
    void elideName();

    Deps m_deps;
    Network *m_network;
    // Its own copy: a replaced list leaves the row's record behind until the row is rebound.
    QString m_networkId;
    QString m_userId;
    std::vector<ProxyConf> m_proxyConf;
    std::vector<DnsConf> m_dnsConf;
    std::function<void()> m_disconnectAll;
    bool m_isConnected = false;
    bool m_isBusy = false;
    QLabel *m_icon;
    QLabel *m_name;
    QString m_fullName;
    QPushButton *m_button;
};
