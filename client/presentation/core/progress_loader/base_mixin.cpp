/*
 * Stacks a page's content, a loading shade and a sliding menu, and keeps them in step with the
 * notifier's two flags. Calls that show or hide the loading state or the menu set a flag, and the
 * notifier's signal then runs redraw() and moveDrawer(). The cancel offer is the page's own state:
 * a timer raises it, and from then on the button or a tap on the shade runs the stored action and
 * hides the shade.
 */
#include "presentation/core/progress_loader/base_mixin.h"

#include <QEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include "presentation/core/zc_loader.h"

Q_LOGGING_CATEGORY(lcBaseMixin, "zelvor.overlay")

namespace {
constexpr int kBand = 56;  // top and bottom bands whose taps still reach the content
}

BasePage::BasePage(QWidget *parent, Clock &clock)
    : QWidget(parent), m_clock(clock), m_notifier(new BaseNotifier(this)) {
    m_overlay = new QWidget(this);
    m_overlay->setObjectName(QStringLiteral("pageOverlay"));
    m_overlay->setAttribute(Qt::WA_StyledBackground);
    m_overlay->setStyleSheet(
        QStringLiteral("QWidget#pageOverlay { background: rgba(0,0,0,138); }"));
    auto *column = new QVBoxLayout(m_overlay);
    column->addStretch();
    column->addWidget(new ZelvorSpinner(m_overlay), 0, Qt::AlignCenter);
    // A text button whose text wraps at the overlay's width, with 32 pixels around it: the
    // button's own text keeps to one line, which the window cut at both ends.
    m_cancelButton = new QPushButton(m_overlay);
    m_cancelButton->setObjectName(QStringLiteral("cancelLoadingButton"));
    m_cancelButton->setFlat(true);
    // A push button has a fixed height by default; this policy lets it take the height that the
    // wrapped text needs.
    m_cancelButton->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_cancelButton->setStyleSheet(
        QStringLiteral("QPushButton { border: none; background: transparent; }"));
    auto *text = new QLabel(
        QStringLiteral("It seems like loading is taking too long. If you want to cancel it, tap "
                       "anywhere on the screen."),
        m_cancelButton);
    text->setObjectName(QStringLiteral("cancelLoadingText"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    // The label covers the button, so the mouse has to pass through it for the button to be
    // clicked.
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    text->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    QFont spaced = text->font();
    spaced.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    text->setFont(spaced);
    auto *inside = new QVBoxLayout(m_cancelButton);
    inside->setContentsMargins(0, 0, 0, 0);
    inside->addWidget(text);
    connect(m_cancelButton, &QPushButton::clicked, this, [this] {
        qCDebug(lcBaseMixin) << "Cancel TextButton pressed";
        cancelLoading();
    });
    auto *around = new QVBoxLayout;
    around->setContentsMargins(32, 32, 32, 32);
    around->addWidget(m_cancelButton);
    column->addLayout(around);
    column->addStretch();
    m_overlay->installEventFilter(this);
    m_overlay->hide();
    connect(m_notifier, &BaseNotifier::changed, this, [this] {
        redraw();
        moveDrawer();
    });
    redraw();
}

BasePage::~BasePage() = default;

void BasePage::setContent(QWidget *content) {
    m_content = content;
    content->setParent(this);
    content->lower();
    layoutLayers();
}

void BasePage::setDrawer(QWidget *drawer) {
    m_drawer = drawer;
    drawer->setParent(this);
    m_slide = new QPropertyAnimation(drawer, "pos", this);
    m_slide->setDuration(300);
    m_slide->setEasingCurve(QEasingCurve::InOutCubic);
    // The drawer takes the page's width here, before it is placed, because its closed position is
    // that width to the left: x = -375 on a page 375 wide.
    layoutLayers();
    drawer->move(isDrawerOpen() ? 0 : -drawer->width(), 0);
    drawer->show();
    drawer->raise();
}

void BasePage::showLoading(std::function<void()> onCancel) {
    qCDebug(lcBaseMixin).nospace()
        << "BaseMixin.showLoading() called - onCancel: " << (onCancel ? "true" : "false")
        << ", cancellable: true";
    // All the cancel state is set before the notifier is told, as its signal runs redraw() at once
    // and that reads the state. Clearing the offer first makes a repeated call start again without
    // the button.
    m_cancelOffered = false;
    m_onCancel = std::move(onCancel);
    m_cancellable = true;
    // Without an action the flag still rises after the delay, but redraw() and the event filter
    // also ask for the action, so nothing is offered.
    m_offerTimer = m_clock.start(cancelOfferDelay, [this] {
        m_cancelOffered = true;
        redraw();
    });
    m_notifier->updateLoadingState(true);
}

void BasePage::hideLoading() {
    qCDebug(lcBaseMixin) << "BaseMixin.hideLoading() called - clearing _cancelCallback";
    m_offerTimer.reset();
    m_cancelOffered = false;
    m_onCancel = nullptr;
    m_cancellable = false;
    m_notifier->updateLoadingState(false);
}

void BasePage::cancelLoading() {
    qCDebug(lcBaseMixin) << "BaseMixin.cancelLoading() called";
    if (m_onCancel) {
        qCDebug(lcBaseMixin) << "Executing cancel callback";
        // The action runs from a copy because it may itself call hideLoading(), which empties
        // m_onCancel while the action is still running.
        auto onCancel = m_onCancel;
        onCancel();
    } else {
        qCDebug(lcBaseMixin) << "No cancel callback provided";
    }
    hideLoading();
}

void BasePage::redraw() {
    const bool offer = m_cancelOffered && m_cancellable && m_onCancel;
    m_cancelButton->setVisible(offer);
    m_overlay->setVisible(m_notifier->isLoading());
    // The order of the two raises matters: the shade goes above the content, then the menu above
    // the shade.
    if (m_notifier->isLoading()) m_overlay->raise();
    if (m_drawer) m_drawer->raise();
}

// Runs on every notifier change, loading changes included, so it leaves a drawer alone that is at
// its target or already sliding there. With a width of 375, a loading change during closing finds
// the end value -375 equal to the target and does not restart the slide. A reversal starts from
// the current position, so the drawer does not jump.
void BasePage::moveDrawer() {
    if (!m_drawer || !m_slide) return;
    const int target = isDrawerOpen() ? 0 : -m_drawer->width();
    const bool heading = m_slide->state() == QAbstractAnimation::Running &&
                         m_slide->endValue().toPoint().x() == target;
    if (m_drawer->x() == target || heading) return;
    m_slide->stop();
    m_slide->setStartValue(m_drawer->pos());
    m_slide->setEndValue(QPoint(target, 0));
    m_slide->start();
}

void BasePage::layoutLayers() {
    if (m_content) m_content->setGeometry(rect());
    // On a page 667 high the shade runs from 56 to 611, which is 555 high. A page lower than 112
    // gets a height of 0 instead of a negative one.
    m_overlay->setGeometry(0, kBand, width(), std::max(0, height() - 2 * kBand));
    if (m_drawer) {
        // The menu layer covers the page: its shade takes the taps beside the panel.
        m_drawer->resize(width(), height());
        // During a slide the animation owns the position, so only a resting drawer is placed here.
        if (!m_slide || m_slide->state() != QAbstractAnimation::Running)
            m_drawer->move(isDrawerOpen() ? 0 : -m_drawer->width(), 0);
    }
}

void BasePage::resizeEvent(QResizeEvent *) {
    layoutLayers();
}

bool BasePage::eventFilter(QObject *watched, QEvent *event) {
    // The press is consumed as well as the release, so neither half of the tap goes on to the
    // widgets beneath. The release is what counts as the tap.
    if (watched == m_overlay && event->type() == QEvent::MouseButtonPress) return true;
    if (watched == m_overlay && event->type() == QEvent::MouseButtonRelease) {
        // Before the offer is made a tap on the shade does nothing (and reaches nothing).
        if (m_cancelOffered && m_cancellable && m_onCancel) {
            qCDebug(lcBaseMixin) << "Screen tapped for cancellation - GestureDetector triggered";
            cancelLoading();
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
