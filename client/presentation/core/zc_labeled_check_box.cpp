/*
 * Shows a value that belongs to the owner and turns clicks into requests to change it. The box,
 * the label and the optional arrow end in the two callbacks given at construction, either of which
 * may be empty. Nothing here changes the stored value except setValue, so the owner has to call it
 * after accepting a request or the tick stays as it was.
 */
#include "presentation/core/zc_labeled_check_box.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include "presentation/core/zc_scale.h"

ZelvorLabeledCheckbox::ZelvorLabeledCheckbox(const QString &label, bool value,
                                             std::function<void(bool)> onChanged,
                                             std::function<void()> onLabel, bool arrow,
                                             QWidget *parent)
    : QWidget(parent),
      m_value(value),
      m_onChanged(std::move(onChanged)),
      m_onLabel(std::move(onLabel)) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    m_box = new QCheckBox(this);
    m_box->setObjectName(QStringLiteral("checkBox"));
    m_box->setChecked(value);
    // Ticked: the accent fill with a white tick drawn on it (a fill alone hides the platform's
    // own tick and leaves a plain square).
    m_box->setStyleSheet(
        QStringLiteral("QCheckBox::indicator:checked { background: #61E3A7;"
                       " image: url(:/assets/img/check_tick.svg); }"));
    // The box shows the owner's value; a click only reports the wish.
    connect(m_box, &QCheckBox::clicked, this, [this] {
        // Qt has already toggled the box when clicked arrives, so the stored value is put back
        // first. With false stored, a click ticks the box, this line unticks it and the callback
        // gets true; the tick returns once the owner calls setValue(true).
        m_box->setChecked(m_value);
        if (m_onChanged) m_onChanged(!m_value);
    });
    row->addWidget(m_box);
    row->addSpacing(zcScaled(10));
    m_label = new QLabel(label, this);
    m_label->setObjectName(QStringLiteral("checkBoxLabel"));
    m_label->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: 300;").arg(zcScaled(14)));
    m_label->installEventFilter(this);
    row->addWidget(m_label);
    // Without the arrow m_arrow stays null, and arrow() answers null.
    if (arrow) {
        m_arrow = new QToolButton(this);
        m_arrow->setObjectName(QStringLiteral("checkBoxArrow"));
        m_arrow->setIcon(QIcon(QStringLiteral(":/assets/img/right_arrow.svg")));
        m_arrow->setAutoRaise(true);
        connect(m_arrow, &QToolButton::clicked, this, [this] {
            if (m_onLabel) m_onLabel();
        });
        row->addStretch();
        row->addWidget(m_arrow);
    } else {
        row->addStretch();
    }
}

// Runs no callback: setChecked does not emit clicked, the only box signal connected, so the owner
// may call this from inside onChanged without a loop.
void ZelvorLabeledCheckbox::setValue(bool value) {
    m_value = value;
    m_box->setChecked(value);
}

bool ZelvorLabeledCheckbox::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_label && event->type() == QEvent::MouseButtonRelease) {
        if (m_onLabel) m_onLabel();
        // The value is read after the label's action, so a setValue made by that action counts in
        // what is reported.
        if (m_onChanged) m_onChanged(!m_value);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
