#pragma once
// Confirms a finished set-up and leads to the network list.
#include <QWidget>

#include "presentation/core/account_deps.h"

class SuccessMFAScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SuccessMFAScreen)

  public:
    explicit SuccessMFAScreen(AccountDeps deps, QWidget *parent = nullptr);
};
