#pragma once
#include <QWidget>
#include <functional>

// A side-menu row: an icon, a one-line label cut with an ellipsis, and a faint line below.
class ZelvorDrawerItem final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorDrawerItem)

  public:
    ZelvorDrawerItem(const QString &label, const QString &icon, std::function<void()> onTap,
                     QWidget *parent = nullptr);

  protected:
    void mouseReleaseEvent(QMouseEvent *) override;

  private:
    std::function<void()> m_onTap;
};
