#pragma once
#include <QWidget>
#include <functional>
#include <memory>

#include "domain/core/clock.h"
#include "presentation/core/progress_loader/base_notifier.h"

class QPropertyAnimation;
class QPushButton;

// A page with three layers, bottom to top: its content, a progress overlay that offers a cancel
// once it has been shown for 6 seconds, and a side menu that slides in from the left.
class BasePage : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BasePage)

  public:
    static constexpr std::chrono::milliseconds cancelOfferDelay{6000};

    explicit BasePage(QWidget *parent = nullptr, Clock &clock = Clock::system());
    ~BasePage() override;

    // The layers: the page's own content and its side menu (the page keeps both).
    void setContent(QWidget *content);
    void setDrawer(QWidget *drawer);

    void showLoading(std::function<void()> onCancel);
    void hideLoading();
    // Runs the cancel action, if any, then hides the overlay.
    void cancelLoading();
    void openDrawer() { m_notifier->drawerState(true); }
    void closeDrawer() { m_notifier->drawerState(false); }
    bool isDrawerOpen() const { return m_notifier->isDrawerOpen(); }

    BaseNotifier *notifier() const { return m_notifier; }
    bool cancelOffered() const { return m_cancelOffered; }
    QWidget *overlay() const { return m_overlay; }
    QWidget *drawerLayer() const { return m_drawer; }

  protected:
    void resizeEvent(QResizeEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void redraw();
    void moveDrawer();
    void layoutLayers();

    Clock &m_clock;
    BaseNotifier *m_notifier;
    QWidget *m_content = nullptr;
    QWidget *m_overlay;
    QPushButton *m_cancelButton;
    QWidget *m_drawer = nullptr;
    QPropertyAnimation *m_slide = nullptr;
    std::function<void()> m_onCancel;
    bool m_cancellable = false;
    bool m_cancelOffered = false;
    std::unique_ptr<ClockTimer> m_offerTimer;
};
