#pragma once
#include <QWidget>
#include <functional>

class QCheckBox;
class QLabel;
class QToolButton;

// A check box, its label and, with the arrow flag, an arrow at the end of the row. The box and
// the label report the inverted value (the label runs its own action first); the arrow runs
// only the label's action. The owner keeps the value.
class ZelvorLabeledCheckbox final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorLabeledCheckbox)

  public:
    ZelvorLabeledCheckbox(const QString &label, bool value, std::function<void(bool)> onChanged,
                          std::function<void()> onLabel = nullptr, bool arrow = false,
                          QWidget *parent = nullptr);
    void setValue(bool value);
    QCheckBox *box() const { return m_box; }
    QLabel *label() const { return m_label; }
    QToolButton *arrow() const { return m_arrow; }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    bool m_value;
    std::function<void(bool)> m_onChanged;
    std::function<void()> m_onLabel;
    QCheckBox *m_box;
    QLabel *m_label;
    QToolButton *m_arrow = nullptr;
};
