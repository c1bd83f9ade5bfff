#pragma once
// The user agreement before sign-up.
#include <QWidget>

class UserAgreementScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UserAgreementScreen)

  public:
    explicit UserAgreementScreen(QWidget *parent = nullptr);
};
