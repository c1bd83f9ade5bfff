/*
 * Builds a push button of fixed size that is enabled only if it was given an action. Labels are
 * escaped on the way in and restored on the way out, so callers handle plain text. The height is
 * scaled, while the width is used as given.
 */
#include "presentation/core/zc_button.h"

#include "presentation/core/zc_scale.h"

ZelvorButton::ZelvorButton(const QString &label, std::function<void()> onPressed, int width,
                           int height, std::optional<QColor> fill, QWidget *parent)
    : QPushButton(literal(label), parent) {
    setFixedSize(width, zcScaled(height));
    setEnabled(static_cast<bool>(onPressed));
    if (fill) {
        QColor disabled = *fill;
        disabled.setAlphaF(0.5);
        setStyleSheet(QStringLiteral("QPushButton { background: %1; border-radius: 10px; }"
                                     "QPushButton:disabled { background: %2; }")
                          .arg(fill->name(QColor::HexArgb), disabled.name(QColor::HexArgb)));
    } else {
        setStyleSheet(QStringLiteral("QPushButton { border-radius: 10px; }"));
    }
    if (onPressed) connect(this, &QPushButton::clicked, this, std::move(onPressed));
}

QString ZelvorButton::label() const {
    return QString(text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
}

// "A & B" is stored as "A && B". A label that already holds "&&" becomes "&&&&", which label()
// turns back into "&&".
QString ZelvorButton::literal(const QString &label) {
    return QString(label).replace(QLatin1Char('&'), QStringLiteral("&&"));
}
