#pragma once
// The network list page: the title bar, the cached-data banner, and one row per network or
// the empty view. It follows the shared network list machine for the list, the overlay and
// each row's connect reports.
#include <QWidget>
#include <vector>

#include "domain/network/network_data.h"
#include "presentation/core/progress_loader/base_mixin.h"
#include "presentation/network_screen/network_list_item.h"

class QLabel;
class ZelvorAppBar;
class QVBoxLayout;

class NetworkWidget final : public BasePage {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkWidget)

  public:
    NetworkWidget(NetworkListItem::Deps deps, QString email, QWidget *parent = nullptr);

    const std::vector<Network> &networks() const { return m_networks; }
    std::vector<NetworkListItem *> items() const;

  signals:
    // A row asked for its network's details.
    void openDetails(const Network &network);

  protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

  private:
    void onState(const NetworkState &state);
    void takeList(const NetworkData &data, const QString &userId);
    // Draws the list; `kept` are rows of an earlier list, taken over by their network's id.
    void rebuild(std::vector<NetworkListItem *> kept = {});
    void disconnectAll();
    void retranslate();

    NetworkListItem::Deps m_deps;
    QString m_email;
    std::vector<Network> m_networks;
    std::vector<ProxyConf> m_proxyConf;
    std::vector<DnsConf> m_dnsConf;
    QString m_userId;
    std::optional<QString> m_cachedErrorMessage;
    bool m_opened = false;
    ZelvorAppBar *m_bar = nullptr;
    QLabel *m_banner;
    QWidget *m_body;
    QVBoxLayout *m_bodyLayout;
};
