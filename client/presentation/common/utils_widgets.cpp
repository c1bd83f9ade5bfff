// The widget half of AppUtils: message bars, focus moves, the URL launcher.
#include <QDesktopServices>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPromise>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QUrl>
#include <QWidget>
#include <stdexcept>

#include "presentation/common/utils.h"

namespace {

// A floating bar at the bottom of a window: slides in over a second, stays three, slides out;
// a vertical swipe dismisses it earlier.
class FlushBar final : public QFrame {
  public:
    FlushBar(QWidget *window, const QString &message, bool error) : QFrame(window) {
        setObjectName(error ? QStringLiteral("flushBarError") : QStringLiteral("flushBarSuccess"));
        const QString mark = error ? QStringLiteral("#E57373") : QStringLiteral("#81C784");
        setStyleSheet(QStringLiteral("QFrame#%1 { background: #303030; border-left: 4px solid %2; }"
                                     "QLabel { color: white; background: transparent; }")
                          .arg(objectName(), mark));
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(16, 16, 16, 16);
        auto *icon = new QLabel(error ? QStringLiteral("\u26A0") : QStringLiteral("\u2714"), this);
        icon->setStyleSheet(QStringLiteral("color: %1; font-size: 28px;").arg(mark));
        auto *text = new QLabel(message, this);
        text->setObjectName(QStringLiteral("flushBarMessage"));
        text->setWordWrap(true);
        text->setLayoutDirection(Qt::LeftToRight);
        layout->addWidget(icon);
        layout->addWidget(text, 1);
        // As wide as the window, as high as its text needs at that width. (Sized by its
        // preferred size, a wrapped text was measured at the label's own preferred width: a
        // long one was cut at the bottom, a shorter one got a bar higher than its lines.)
        setFixedWidth(window->width());
        resize(width(), heightForWidth(width()));
        const QPoint shown(0, window->height() - height());
        const QPoint hidden(0, window->height());
        move(hidden);
        show();
        raise();

        auto *run = new QSequentialAnimationGroup(this);
        run->addAnimation(slide(hidden, shown));
        run->addPause(3000);
        run->addAnimation(slide(shown, hidden));
        connect(run, &QAbstractAnimation::finished, this, &QObject::deleteLater);
        run->start();
    }

  protected:
    void mousePressEvent(QMouseEvent *e) override { m_pressY = e->position().y(); }
    void mouseMoveEvent(QMouseEvent *e) override {
        if (std::abs(e->position().y() - m_pressY) > 20) deleteLater();
    }

  private:
    QPropertyAnimation *slide(QPoint from, QPoint to) {
        auto *a = new QPropertyAnimation(this, "pos");
        a->setDuration(1000);
        a->setStartValue(from);
        a->setEndValue(to);
        a->setEasingCurve(QEasingCurve::OutCirc);
        return a;
    }
    double m_pressY = 0;
};

}  // namespace

void AppUtils::showFlushBar(QWidget *context, const QString &message) {
    if (context) new FlushBar(context->window(), message, true);
}

void AppUtils::showSuccessFlushBar(QWidget *context, const QString &message) {
    if (context) new FlushBar(context->window(), message, false);
}

void AppUtils::hideErrorFlushBars(QWidget *context) {
    if (!context) return;
    qDeleteAll(context->window()->findChildren<QFrame *>(QStringLiteral("flushBarError"),
                                                         Qt::FindDirectChildrenOnly));
}

void AppUtils::onFocusChange(QWidget *, QWidget *current, QWidget *next) {
    if (current) current->clearFocus();
    if (next) next->setFocus(Qt::TabFocusReason);
}

QFuture<void> AppUtils::launchInWebViewOrVC(const QString &url) {
    QPromise<void> promise;
    promise.start();
    if (!QDesktopServices::openUrl(QUrl(url)))
        promise.setException(
            std::make_exception_ptr(std::runtime_error("Could not launch " + url.toStdString())));
    promise.finish();
    return promise.future();
}
