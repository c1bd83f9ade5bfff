/*
 * Draws a line as a styled frame of fixed height that stretches across its layout and keeps the
 * colour's alpha.
 */
#pragma once
#include <QColor>
#include <QFrame>

// A horizontal line one pixel high.
class ZelvorDivider final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorDivider)

  public:
    explicit ZelvorDivider(QColor color, QWidget *parent = nullptr) : QFrame(parent) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QStringLiteral("background: %1;").arg(color.name(QColor::HexArgb)));
    }
};
