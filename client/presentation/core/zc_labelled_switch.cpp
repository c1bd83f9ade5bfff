/*
 * Lays out a text and a switch in one row and passes the value and callback straight to the
 * switch. No copy of the value is kept here, so later changes go through toggle().
 */
#include "presentation/core/zc_labelled_switch.h"

#include <QHBoxLayout>
#include <QLabel>

#include "presentation/common/theme_manager.h"
#include "presentation/core/zc_scale.h"

ZelvorLabelledSwitched::ZelvorLabelledSwitched(const QString &label, bool value,
                                               std::function<void(bool)> onChanged, QWidget *parent)
    : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto *text = new QLabel(label, this);
    text->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: 400;").arg(zcScaled(16)));
    row->addWidget(text, 1);
    // The accent is read once, here; the switch stores the colour and keeps it for its lifetime.
    m_switch = new ZelvorSwitch(value, std::move(onChanged), ThemeManager::accent(),
                                QColor(0x61, 0x61, 0x61), Qt::white, this);
    row->addWidget(m_switch);
}
