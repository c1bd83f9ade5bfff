#include "presentation/core/zc_loader.h"

#include <QEvent>
#include <QPainter>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kTopBand = 56;

class Overlay;
QPointer<QWidget> g_host;
QPointer<Overlay> g_entry;

// Keeps the overlay's geometry in step with its window.
class Overlay final : public QWidget {
  public:
    Overlay() {
        setObjectName(QStringLiteral("zelvorLoader"));
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QStringLiteral("QWidget#zelvorLoader { background: rgba(0,0,0,66); }"));
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(new ZelvorSpinner(this), 0, Qt::AlignCenter);
    }
    // A state listener hides the overlay that it showed; a page closed before its hide came (the
    // account list left by Skip or back while it loads) never hears it, and its overlay would
    // shade the window for good. So the overlay also ends with the last widget that asked for it.
    void askedBy(QObject *asker) {
        if (!asker) {
            m_pinned = true;
            return;
        }
        if (m_askers.contains(asker)) return;
        m_askers.insert(asker);
        connect(asker, &QObject::destroyed, this, [this, asker] {
            m_askers.remove(asker);
            if (m_askers.isEmpty() && !m_pinned && g_entry == this) ZelvorLoader::hide();
        });
    }
    void attach(QWidget *window) {
        setParent(window);
        window->installEventFilter(this);
        fit();
        QWidget::show();
        raise();
    }

  protected:
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::Resize) fit();
        return false;
    }

  private:
    void fit() {
        if (QWidget *w = parentWidget())
            setGeometry(0, kTopBand, w->width(), std::max(0, w->height() - kTopBand));
    }

    QSet<QObject *> m_askers;  // compared only, never followed: each leaves on its destruction
    bool m_pinned = false;     // asked for without a widget: only a hide ends it
};

}  // namespace

ZelvorSpinner::ZelvorSpinner(QWidget *parent) : QWidget(parent), m_timer(new QTimer(this)) {
    setFixedSize(40, 40);
    m_timer->setInterval(50);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void ZelvorSpinner::showEvent(QShowEvent *) {
    m_timer->start();
}
void ZelvorSpinner::hideEvent(QHideEvent *) {
    m_timer->stop();
}

void ZelvorSpinner::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(0x61, 0xE3, 0xA7), 4);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.drawArc(rect().adjusted(4, 4, -4, -4), -m_angle * 16, 270 * 16);
}

void ZelvorLoader::show(QWidget *context) {
    if (context) g_host = context->window();
    if (g_entry) {
        g_entry->askedBy(context);
        return;
    }
    auto *entry = new Overlay;
    entry->askedBy(context);
    g_entry = entry;
    QTimer::singleShot(0, entry, [entry] {
        if (g_entry == entry && g_host) entry->attach(g_host);
    });
}

void ZelvorLoader::hide() {
    // Gone from the screen at once: a loop nested in the current event (a dialog's) deletes
    // nothing posted outside it.
    if (g_entry) {
        g_entry->hide();
        g_entry->deleteLater();
    }
    g_entry = nullptr;
}

QWidget *ZelvorLoader::shown() {
    return g_entry && g_entry->parentWidget() ? g_entry.data() : nullptr;
}
