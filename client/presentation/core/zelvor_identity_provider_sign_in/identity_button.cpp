/*
 * Styles a push button with an icon and runs the given callback on each click.
 */
#include "presentation/core/zelvor_identity_provider_sign_in/identity_button.h"

IdentityButton::IdentityButton(const QString &label, const QString &icon,
                               std::function<void()> onPressed, QWidget *parent)
    : QPushButton(QIcon(icon), label, parent) {
    setIconSize(QSize(20, 20));
    setMinimumHeight(42);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral(
        "QPushButton { color: white; background: #111111; border: 1px solid #4A4A4A;"
        " border-radius: 10px; font-size: 14px; padding: 0 12px; text-align: center; }"
        "QPushButton:hover { border-color: #61E3A7; }"));
    // The button owns the callback for its whole life and calls it without a check, so the
    // callback must not be empty.
    connect(this, &QPushButton::clicked, this, [onPressed = std::move(onPressed)] { onPressed(); });
}
