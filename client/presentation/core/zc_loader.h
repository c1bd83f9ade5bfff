#pragma once
#include <QPointer>
#include <QWidget>

class QTimer;

// A circular spinner (line width 4), the content of every progress overlay.
class ZelvorSpinner final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorSpinner)

  public:
    explicit ZelvorSpinner(QWidget *parent = nullptr);

  protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

  private:
    QTimer *m_timer;
    int m_angle = 0;
};

// The window-wide progress overlay that state listeners show and hide. There is never more
// than one; it shades the window below a 56-pixel band at the top, whose taps still reach the
// page, and swallows every other tap. It ends with a hide, or once every widget that showed it
// is gone.
class ZelvorLoader {
  public:
    // Does nothing when an overlay is already shown or pending. The overlay goes in once the
    // current events are done; a hide before then cancels it.
    static void show(QWidget *context);
    static void hide();
    // The overlay on screen, or nothing.
    static QWidget *shown();
};
