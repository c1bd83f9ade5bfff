/*
 * Wraps the child in a layout without margins and hangs a shadow effect on it. The layout makes
 * the child this widget's own, and the child owns the effect.
 */
#include "presentation/common/drop_shadow.h"

#include <QGraphicsDropShadowEffect>
#include <QVBoxLayout>

DropShadow::DropShadow(QWidget *child, double blurRadius, QColor color, QPointF offset,
                       QWidget *parent)
    : QWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    // Scales the alpha the caller gave: a colour at 50 % ends at 35 %.
    color.setAlphaF(color.alphaF() * 0.7);
    auto *shadow = new QGraphicsDropShadowEffect(child);
    shadow->setBlurRadius(blurRadius);
    shadow->setColor(color);
    shadow->setOffset(offset);
    child->setGraphicsEffect(shadow);
}
