#pragma once
#include <QWidget>

class QLabel;

// A title in 40 % of the row and a right-aligned, selectable value in the rest.
class ZelvorTitleValueWidget final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorTitleValueWidget)

  public:
    ZelvorTitleValueWidget(const QString &title, const QString &value, bool ellipsis = false,
                           QWidget *parent = nullptr);
    QLabel *value() const { return m_value; }

  protected:
    void resizeEvent(QResizeEvent *) override;

  private:
    void elide();
    QLabel *m_title;
    QLabel *m_value;
    QString m_fullValue;
    bool m_ellipsis;
};
