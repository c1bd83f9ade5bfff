#pragma once
#include <QObject>

// The two flags of a page with a side menu and a cancellable overlay; every change notifies.
class BaseNotifier final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BaseNotifier)

  public:
    using QObject::QObject;
    bool isLoading() const { return m_loading; }
    bool isDrawerOpen() const { return m_drawerOpen; }
    void updateLoadingState(bool loading) {
        m_loading = loading;
        emit changed();
    }
    void drawerState(bool open) {
        m_drawerOpen = open;
        emit changed();
    }

  signals:
    void changed();

  private:
    bool m_loading = false;
    bool m_drawerOpen = false;
};
