#pragma once
// The home screen: the network list of the signed-in user's current account.
#include <QWidget>

#include <optional>

#include "presentation/core/zc_drawer/zc_drawer.h"
#include "presentation/network_screen/network_list_item.h"

class NetworkWidget;

class NetworkScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NetworkScreen)

  public:
    // Without the side menu's needs the page has no side menu (the rows alone).
    explicit NetworkScreen(NetworkListItem::Deps deps,
                           std::optional<ZelvorDrawer::Deps> drawer = std::nullopt,
                           QWidget *parent = nullptr);
    NetworkWidget *list() const { return m_list; }
    ZelvorDrawer *drawer() const { return m_drawer; }

  private:
    NetworkWidget *m_list;
    ZelvorDrawer *m_drawer = nullptr;
};
