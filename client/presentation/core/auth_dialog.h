#pragma once
// Dialog content: a message above an "Ok" as wide as the dialog; "Ok" closes the dialog, then
// runs the action.
#include <QWidget>
#include <functional>

class AuthDialog final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AuthDialog)

  public:
    AuthDialog(const QString &message, std::function<void()> action, QWidget *parent = nullptr);
};
