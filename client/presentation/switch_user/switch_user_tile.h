#pragma once
// One row of the account and user lists: two lines of text, a check mark when selected, and a
// tap anywhere on the row.
#include <QWidget>
#include <functional>

class QLabel;

class SwitchUserTile final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SwitchUserTile)

  public:
    SwitchUserTile(const QString &firstLine, const QString &secondLine, bool selected,
                   std::function<void()> onTap, QWidget *parent = nullptr);
    bool selected() const { return m_selected; }
    QString firstLine() const;
    QString secondLine() const;

  protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    bool m_selected;
    std::function<void()> m_onTap;
    QLabel *m_first;
    QLabel *m_second;
};
