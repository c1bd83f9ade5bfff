/*
 * Styles a push button from three colours with one style sheet, set at construction. While
 * pressed, the button is filled with its border colour. Without an action it stays enabled and a
 * click does nothing.
 */
#include "presentation/core/zc_border_button.h"

ZelvorBorderButton::ZelvorBorderButton(const QString &label, QColor labelColor, QColor fill,
                                       QColor border, std::function<void()> onTap, int height,
                                       QWidget *parent)
    : QPushButton(label, parent) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The HexArgb names keep each colour's alpha, so half-transparent white becomes "#80ffffff".
    setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3;"
                                 " border-radius: 16px; font-family: 'Poppins'; font-size: 16px;"
                                 " font-weight: 500; }"
                                 "QPushButton:pressed { background: %3; }")
                      .arg(labelColor.name(QColor::HexArgb), fill.name(QColor::HexArgb),
                           border.name(QColor::HexArgb)));
    if (onTap) connect(this, &QPushButton::clicked, this, std::move(onTap));
}
