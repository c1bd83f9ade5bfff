#pragma once
#include <QPushButton>
#include <functional>

// A provider button as wide as the form: the provider's icon left of its label.
class IdentityButton final : public QPushButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IdentityButton)

  public:
    IdentityButton(const QString &label, const QString &icon, std::function<void()> onPressed,
                   QWidget *parent = nullptr);
};
