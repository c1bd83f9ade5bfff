#pragma once
#include <QWidget>

class QLabel;
class ZelvorAppBar;

// The plain home page: the program's name and mark. The network list takes its place.
class HomePage final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HomePage)

  public:
    explicit HomePage(QWidget *parent = nullptr);

  protected:
    void showEvent(QShowEvent *) override;

  private:
    void retranslate();
    ZelvorAppBar *m_bar;
};
