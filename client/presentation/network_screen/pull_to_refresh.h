#pragma once
// The network list's pull-down: the list, also when it is shorter than the window, can be
// dragged down past its top; letting go far enough shows a spinner above it for one second and
// then asks for the list again. The spinner ends with that second, not with the answer. A
// mouse wheel does the same only as a deliberate overscroll: turned on upwards by more than
// `wheelOverscroll` while the list already stands at its top.
#include <QPointF>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "domain/core/clock.h"

class QScrollArea;

class PullToRefresh final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PullToRefresh)

  public:
    // How far the list must come down (after the drag's resistance) for a refresh.
    static constexpr int triggerDistance = 50;
    // Wheel units beyond the top: three notches of an ordinary wheel.
    static constexpr int wheelOverscroll = 3 * 120;
    static constexpr std::chrono::milliseconds spinnerTime{1000};

    // Takes `list` into itself, below the band that opens as the list comes down.
    PullToRefresh(QScrollArea *list, Clock &clock, std::function<void()> refresh,
                  QWidget *parent = nullptr);
    ~PullToRefresh() override;

    bool isRefreshing() const { return m_timer != nullptr; }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    bool atTop() const;
    // The band above the list, `height` pixels high.
    void openBand(int height);
    void endPull();
    void refresh();

    QScrollArea *m_list;
    QWidget *m_band;
    QWidget *m_spinner;
    Clock &m_clock;
    std::function<void()> m_refresh;
    std::optional<QPointF> m_pressedAt;  // where the button went down, while it is down
    bool m_pulling = false;              // the gesture is a pull: it is watched application-wide
    int m_wheel = 0;                     // upward wheel units while at the top
    std::unique_ptr<ClockTimer> m_timer;
};
