/*
 * Puts a title and a right-aligned, selectable value side by side, sharing the width 40 to 60.
 * With the ellipsis flag, each resize cuts the value again to fit its label.
 */
#include "presentation/core/zc_title_value_widget.h"

#include <QHBoxLayout>
#include <QLabel>

#include "presentation/core/zc_scale.h"

ZelvorTitleValueWidget::ZelvorTitleValueWidget(const QString &title, const QString &value,
                                               bool ellipsis, QWidget *parent)
    : QWidget(parent), m_fullValue(value), m_ellipsis(ellipsis) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    const QString style = QStringLiteral("font-size: %1px; font-weight: 400;").arg(zcScaled(14.6));
    m_title = new QLabel(title, this);
    m_title->setStyleSheet(style);
    m_value = new QLabel(value, this);
    m_value->setObjectName(QStringLiteral("titleValue"));
    m_value->setStyleSheet(style);
    m_value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Lets the label become narrower than its text; otherwise the text would hold the column open
    // and there would be nothing to cut.
    m_value->setMinimumWidth(1);
    row->addWidget(m_title, 40);
    row->addWidget(m_value, 60);
}

void ZelvorTitleValueWidget::resizeEvent(QResizeEvent *) {
    elide();
}

void ZelvorTitleValueWidget::elide() {
    if (!m_ellipsis) return;
    // Cuts from the stored full value, not from the label's text, so widening the row brings back
    // characters dropped earlier. The layout has already placed the label when the resize handler
    // runs, so its width is current.
    m_value->setText(
        m_value->fontMetrics().elidedText(m_fullValue, Qt::ElideRight, m_value->width()));
}
