/*
 * Builds a menu row as a column, with an icon and label line above a translucent divider, and
 * turns a mouse release inside the row into the callback given at construction.
 */
#include "presentation/core/zc_drawer_item.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "presentation/core/zc_divider.h"
#include "presentation/core/zc_scale.h"

ZelvorDrawerItem::ZelvorDrawerItem(const QString &label, const QString &icon,
                                   std::function<void()> onTap, QWidget *parent)
    : QWidget(parent), m_onTap(std::move(onTap)) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(zcScaled(14), zcScaled(4), 0, zcScaled(4));
    auto *image = new QLabel(this);
    const int side = zcScaled(30);
    image->setPixmap(QIcon(icon).pixmap(side, side));
    row->addWidget(image);
    auto *text = new QLabel(label, this);
    text->setStyleSheet(
        QStringLiteral("color: white; font-size: %1px; font-weight: 400;").arg(zcScaled(16)));
    // A label's minimum width normally follows its text; 1 lets a long label shrink with the menu
    // instead of widening the row.
    text->setMinimumWidth(1);
    row->addWidget(text, 1);
    column->addLayout(row);
    column->addWidget(new ZelvorDivider(QColor(255, 255, 255, 51), this));
}

void ZelvorDrawerItem::mouseReleaseEvent(QMouseEvent *e) {
    // A press dragged off the row and released outside it runs nothing.
    if (rect().contains(e->position().toPoint()) && m_onTap) m_onTap();
}
