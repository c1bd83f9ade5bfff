/*
 * Draws one selectable-text row and turns mouse releases into a call of onTap. Releases on the row
 * itself arrive in mouseReleaseEvent, and those on the two labels are seen through an event
 * filter. The selected mark is fixed at construction, so a list shows a change by building new
 * tiles.
 */
#include "presentation/switch_user/switch_user_tile.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

SwitchUserTile::SwitchUserTile(const QString &firstLine, const QString &secondLine, bool selected,
                               std::function<void()> onTap, QWidget *parent)
    : QWidget(parent),
      m_selected(selected),
      m_onTap(std::move(onTap)),
      m_first(new QLabel(firstLine, this)),
      m_second(new QLabel(secondLine, this)) {
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(4);
    for (QLabel *label : {m_first, m_second}) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // A minimum width of 1 lets a long text be cut off in a narrow row instead of forcing the
        // row to be as wide as the text.
        label->setMinimumWidth(1);
        label->installEventFilter(this);
        lines->addWidget(label);
    }
    m_first->setObjectName(QStringLiteral("tileFirstLine"));
    m_first->setStyleSheet(QStringLiteral("color: white; font-size: 15px;"));
    m_second->setObjectName(QStringLiteral("tileSecondLine"));
    m_second->setStyleSheet(QStringLiteral("color: #A0A0A0; font-size: 12px;"));
    row->addLayout(lines, 1);
    auto *check = new QLabel(this);
    check->setObjectName(QStringLiteral("tileCheck"));
    check->setPixmap(QIcon(QStringLiteral(":/assets/img/right_check.svg")).pixmap(20, 10));
    // A hidden widget takes no space in the layout, so unselected rows give that width to the
    // text.
    check->setVisible(selected);
    row->addWidget(check);
}

QString SwitchUserTile::firstLine() const {
    return m_first->text();
}

QString SwitchUserTile::secondLine() const {
    return m_second->text();
}

// The position is checked because a release is delivered to the pressed widget even when the
// pointer has left it; dragging off the row cancels the tap.
void SwitchUserTile::mouseReleaseEvent(QMouseEvent *event) {
    // Selectable labels keep their own presses; a release anywhere on the row is a tap.
    if (rect().contains(event->position().toPoint()) && m_onTap) m_onTap();
}

bool SwitchUserTile::eventFilter(QObject *watched, QEvent *event) {
    // The texts are selectable and take their own clicks; a click that selected nothing is
    // still a tap on the row.
    if (event->type() == QEvent::MouseButtonRelease) {
        auto *label = qobject_cast<QLabel *>(watched);
        if (label && !label->hasSelectedText() && m_onTap) m_onTap();
    }
    // The event is passed on, so the label still completes its own handling. This also uses the
    // tile after onTap has run, so a handler must not delete the tile directly.
    return QWidget::eventFilter(watched, event);
}
