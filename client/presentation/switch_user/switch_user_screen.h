#pragma once
// The users signed in on this device; tapping one makes that user current, with no cloud or
// daemon call, and shows the network list as the only page.
#include <QWidget>
#include <vector>

class QVBoxLayout;
class SwitchUserTile;

class UserSwitchingScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UserSwitchingScreen)

  public:
    explicit UserSwitchingScreen(QWidget *parent = nullptr);
    std::vector<SwitchUserTile *> rows() const;

  private:
    void redraw();
    void choose(const QString &userId);

    QVBoxLayout *m_list;
};
