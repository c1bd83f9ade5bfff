#pragma once
#include <QColor>
#include <QPointF>
#include <QWidget>

// The child with a shadow of its own shape beneath it: the child's opaque parts painted in
// `color` at 70 % opacity, blurred by `blurRadius`, shifted by `offset`.
class DropShadow final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DropShadow)

  public:
    DropShadow(QWidget *child, double blurRadius, QColor color, QPointF offset,
               QWidget *parent = nullptr);
};
