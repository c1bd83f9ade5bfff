#pragma once
// How this machine takes part in a network: its member's ids and addresses, found by the
// device id that the daemon reports.
#include <QWidget>
#include <optional>

#include "domain/network/network/member_conf.h"
#include "domain/network/network/network.h"

class QVBoxLayout;
class Zelvord;

class LocalPeerInfoForm final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocalPeerInfoForm)

  public:
    LocalPeerInfoForm(const Network &network, const QString &deviceId, QWidget *parent = nullptr);
    const std::optional<MemberConf> &member() const { return m_member; }

    // The member of this machine: the last entry with its device id. An empty id (the daemon
    // gave none) is no device, so it matches no entry, not even one without an id.
    static std::optional<MemberConf> pickMember(const Network &network, const QString &deviceId);

  private:
    std::optional<MemberConf> m_member;
};

class LocalPeerInfoScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocalPeerInfoScreen)

  public:
    explicit LocalPeerInfoScreen(Network network, QWidget *parent = nullptr);
    LocalPeerInfoScreen(Network network, Zelvord &zelvord, QWidget *parent = nullptr);

    // The form, once the device id has been read.
    LocalPeerInfoForm *form() const { return m_form; }

  private:
    Network m_network;
    QVBoxLayout *m_column;
    LocalPeerInfoForm *m_form = nullptr;
};
