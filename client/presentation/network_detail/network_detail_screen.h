#pragma once
// The details of one network of the list: name and id with the fixed type and status, and the
// way to this machine's own member of the network.
#include <QWidget>
#include <memory>

#include "domain/network/network/network.h"

class NetworkDetailBloc;

class NetworkDetailForm final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkDetailForm)

  public:
    explicit NetworkDetailForm(const Network &network, QWidget *parent = nullptr);

  signals:
    void openPeerInfo();
};

class NetworkDetailScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkDetailScreen)

  public:
    explicit NetworkDetailScreen(Network network, QWidget *parent = nullptr);
    ~NetworkDetailScreen() override;

  private:
    Network m_network;
    // Kept for the visit; the screen shows only what the network record holds.
    std::unique_ptr<NetworkDetailBloc> m_bloc;
};
