#pragma once
#include <QColor>
#include <QPushButton>
#include <functional>

// A full-width outlined box, corner radius 16, its label in "Poppins" 16 at weight 500.
class ZelvorBorderButton final : public QPushButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorBorderButton)

  public:
    ZelvorBorderButton(const QString &label, QColor labelColor, QColor fill, QColor border,
                       std::function<void()> onTap, int height, QWidget *parent = nullptr);
};
