#pragma once
#include <QWidget>
#include <functional>
#include <vector>

class QLabel;

// A page's title bar, 69 high: the title centred, a back arrow at the left (its action, or
// closing the current page), the actions at the right, a faint line below.
class ZelvorAppBar final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorAppBar)

  public:
    struct Options {
        int titleSize = 20;
        bool showBack = true;
        std::function<void()> onBack;
        QWidget *leading = nullptr;  // used when there is no back arrow
        std::vector<QWidget *> actions;
    };
    ZelvorAppBar(const QString &title, Options options, QWidget *parent = nullptr);
    QLabel *title() const { return m_title; }

  private:
    QLabel *m_title;
};
