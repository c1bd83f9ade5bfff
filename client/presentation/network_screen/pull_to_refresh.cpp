/*
 * Stacks a band of variable height above the scroll area and drives it from an event filter on the
 * list's viewport. A left press is remembered, a long enough downward move at the top turns it
 * into a pull, and the release either closes the band or starts a refresh. During a pull the same
 * filter also sits on the application. A running timer marks a refresh, and the caller's callback
 * runs when that timer fires.
 */
#include "presentation/network_screen/pull_to_refresh.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

#include "presentation/core/app_widget.h"
#include "presentation/core/zc_loader.h"

namespace {

// The list follows the pointer at half its pace, and opens the band this far at most.
constexpr int kResistance = 2;
// The cap applies after the resistance: 240 pixels of drag give 120, which is cut to 100.
constexpr int kMaxPull = 100;
// The band's height while the spinner runs.
constexpr int kSpinnerBand = 56;

}  // namespace

PullToRefresh::PullToRefresh(QScrollArea *list, Clock &clock, std::function<void()> refresh,
                             QWidget *parent)
    : QWidget(parent),
      m_list(list),
      m_band(new QWidget(this)),
      m_spinner(new ZelvorSpinner(m_band)),
      m_clock(clock),
      m_refresh(std::move(refresh)) {
    setObjectName(QStringLiteral("networkPullToRefresh"));
    // A drag on the list pulls it; it does not move the window.
    setProperty(AppWidget::ownDragsProperty, true);
    m_spinner->setObjectName(QStringLiteral("networkRefreshSpinner"));
    auto *bandLayout = new QVBoxLayout(m_band);
    bandLayout->setContentsMargins(0, 0, 0, 0);
    bandLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    // At height zero the band takes no room, so the list starts at the very top.
    m_band->setFixedHeight(0);
    m_spinner->hide();
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_band);
    m_list->setParent(this);
    column->addWidget(m_list, 1);
    // A scroll area's mouse and wheel input arrives at its viewport, so the filter belongs there
    // and not on the list itself.
    m_list->viewport()->installEventFilter(this);
}

PullToRefresh::~PullToRefresh() {
    if (m_pulling) qApp->removeEventFilter(this);
}

bool PullToRefresh::atTop() const {
    return m_list->verticalScrollBar()->value() == m_list->verticalScrollBar()->minimum();
}

// The spinner appears only once the band is tall enough to hold it, so a short pull never shows it
// cut off.
void PullToRefresh::openBand(int height) {
    m_band->setFixedHeight(height);
    m_spinner->setVisible(height >= m_spinner->height());
}

bool PullToRefresh::eventFilter(QObject *watched, QEvent *event) {
    // While a pull runs, the window objects still see the gesture: only widgets lose it.
    if (!watched->isWidgetType()) return false;
    switch (event->type()) {
        case QEvent::Wheel: {
            if (watched != m_list->viewport()) return false;
            const int delta = static_cast<QWheelEvent *>(event)->angleDelta().y();
            // Turning down, or turning while the list is away from its top, drops what was
            // collected, so ordinary scrolling up to the top does not count towards a refresh.
            if (delta <= 0 || !atTop()) {
                m_wheel = 0;
                return false;
            }
            // With notches of 120 the sum goes 120, 240, 360, and the third one reaches the limit.
            m_wheel += delta;
            if (m_wheel >= wheelOverscroll && !isRefreshing()) {
                m_wheel = 0;
                refresh();
            }
            return false;
        }
        case QEvent::MouseButtonPress: {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (watched == m_list->viewport() && mouse->button() == Qt::LeftButton)
                m_pressedAt = mouse->globalPosition();
            return false;
        }
        case QEvent::MouseMove: {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (!m_pressedAt || !(mouse->buttons() & Qt::LeftButton)) return false;
            const qreal down = mouse->globalPosition().y() - m_pressedAt->y();
            // A pull starts only from the viewport, at the top, with no refresh running and past
            // the platform's drag distance. Until then moves are passed on unchanged.
            if (!m_pulling) {
                if (watched != m_list->viewport() || isRefreshing() || !atTop() ||
                    down < QApplication::startDragDistance())
                    return false;
                // From here the gesture is the pull's: its moves and its release go nowhere
                // else, so the row under the pointer takes it for no tap.
                m_pulling = true;
                qApp->installEventFilter(this);
            }
            openBand(std::clamp(static_cast<int>(down) / kResistance, 0, kMaxPull));
            return true;
        }
        case QEvent::MouseButtonRelease: {
            if (static_cast<QMouseEvent *>(event)->button() != Qt::LeftButton) return false;
            m_pressedAt.reset();
            if (!m_pulling) return false;
            // Read before endPull(), which may set the band back to zero. A drag of 100 pixels
            // gives a height of 50 and refreshes; 99 gives 49 and does not.
            const bool farEnough = m_band->height() >= triggerDistance;
            endPull();
            if (farEnough) refresh();
            return true;
        }
        default:
            return false;
    }
}

void PullToRefresh::endPull() {
    m_pulling = false;
    qApp->removeEventFilter(this);
    // During a refresh the band's height belongs to the spinner, so it stays open.
    if (!isRefreshing()) openBand(0);
}

// Holding m_timer is what makes isRefreshing() true, which keeps a new pull or wheel refresh from
// starting until it is cleared. The callback clears it and closes the band before asking for the
// list.
void PullToRefresh::refresh() {
    openBand(kSpinnerBand);
    m_timer = m_clock.start(spinnerTime, [this] {
        m_timer.reset();
        openBand(0);
        m_refresh();
    });
}
