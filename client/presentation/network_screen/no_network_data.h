#pragma once
#include <QWidget>

// What the list shows when the account has no network: a picture, a line and a way to the
// product web site, where networks are made.
class NoNetworkData final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NoNetworkData)

  public:
    explicit NoNetworkData(QWidget *parent = nullptr);
};
