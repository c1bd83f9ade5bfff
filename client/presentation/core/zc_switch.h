#pragma once
#include <QColor>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

// A 40 x 25 switch. A tap only reports the inverted value: the owner keeps the value and
// redraws the switch with setValue, so a switch whose owner ignores the report stays put.
class ZelvorSwitch final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorSwitch)

  public:
    ZelvorSwitch(bool value, std::function<void(bool)> onChanged, QColor onColor, QColor offColor,
                 QColor knobColor, QWidget *parent = nullptr);
    bool value() const { return m_value; }
    void setValue(bool value);

  protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;

  private:
    bool m_value;
    std::function<void(bool)> m_onChanged;
    QColor m_on, m_off, m_knob;
    double m_position;  // 0 left (off) .. 1 right (on)
    QVariantAnimation m_move;
};
