#pragma once
// The home screen: the network list of the signed-in user's current account.
#include <QWidget>

#include "presentation/network_screen/network_list_item.h"

class NetworkWidget;

class NetworkScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkScreen)

  public:
    explicit NetworkScreen(NetworkListItem::Deps deps, QWidget *parent = nullptr);
    NetworkWidget *list() const { return m_list; }

  private:
    NetworkWidget *m_list;
};
