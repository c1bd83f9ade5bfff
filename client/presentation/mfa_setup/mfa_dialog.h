#pragma once
// The confirmation before a second factor is turned off: "Cancel" and "Disable".
#include <QWidget>
#include <functional>

class MFADialog final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MFADialog)

  public:
    MFADialog(const QString &title, std::function<void()> onDisable, std::function<void()> onCancel,
              QWidget *parent = nullptr);
};
