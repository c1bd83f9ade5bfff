#pragma once
// The about page: the program's mark, name, version and what it is for.
#include <QWidget>

class AboutUsScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AboutUsScreen)

  public:
    explicit AboutUsScreen(QWidget *parent = nullptr);
};
