/*
 * Draws a sliding switch from a position between 0 and 1, kept apart from the logical value. A tap
 * goes out through the callback, the owner answers with setValue, and that starts an animation
 * whose steps move the position and repaint.
 */
#include "presentation/core/zc_switch.h"

#include <QMouseEvent>
#include <QPainter>

ZelvorSwitch::ZelvorSwitch(bool value, std::function<void(bool)> onChanged, QColor onColor,
                           QColor offColor, QColor knobColor, QWidget *parent)
    : QWidget(parent),
      m_value(value),
      m_onChanged(std::move(onChanged)),
      m_on(onColor),
      m_off(offColor),
      m_knob(knobColor),
      m_position(value ? 1 : 0) {
    setFixedSize(40, 25);
    m_move.setDuration(500);
    connect(&m_move, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_position = v.toDouble();
        update();
    });
}

void ZelvorSwitch::setValue(bool value) {
    // A repeated value leaves a running slide undisturbed.
    if (value == m_value) return;
    m_value = value;
    m_move.stop();
    // Starting from the current position avoids a jump when the value flips during a slide:
    // reversed at 0.3, the knob goes back from 0.3.
    m_move.setStartValue(m_position);
    m_move.setEndValue(value ? 1.0 : 0.0);
    m_move.start();
}

void ZelvorSwitch::mouseReleaseEvent(QMouseEvent *e) {
    if (rect().contains(e->position().toPoint()) && m_onChanged) m_onChanged(!m_value);
}

void ZelvorSwitch::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor track = m_position >= 0.5 ? m_on : m_off;
    p.setPen(QPen(track, 2));
    p.setBrush(track);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 15, 15);
    // The knob is 20 wide with a gap of 2 at both ends. At width 40 its travel is 16, so left runs
    // from 2 (off) to 18 (on).
    const double left = 2 + m_position * (width() - 20 - 4);
    p.setPen(Qt::NoPen);
    p.setBrush(m_knob);
    p.drawEllipse(QRectF(left, (height() - 20) / 2.0, 20, 20));
}
