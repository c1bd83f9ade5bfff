#include "layout_checks.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "presentation/core/zc_app_bar.h"
#include "presentation/core/zc_divider.h"

namespace {

std::string nameOf(const QWidget *w) {
    if (!w->objectName().isEmpty()) return w->objectName().toStdString();
    if (const auto *label = qobject_cast<const QLabel *>(w)) return label->text().toStdString();
    if (const auto *button = qobject_cast<const QAbstractButton *>(w))
        return button->text().toStdString();
    return w->metaObject()->className();
}

QRect inWindow(const QWidget *w, const QWidget *window) {
    return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
}

// The colour of the window's picture at a point of the window (device pixels aside).
QColor colourAt(const QImage &shot, qreal ratio, QPoint at) {
    const QPoint device = (QPointF(at) * ratio).toPoint();
    if (!shot.rect().contains(device)) return {};
    return shot.pixelColor(device);
}

int difference(const QColor &a, const QColor &b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
}

// Where the letters of `label` sit, in its own coordinates: the height of its text block at
// its width, and the middle of that block.
struct TextBlock {
    int height = 0;
    int middle = 0;
};
TextBlock textBlock(const QLabel *label) {
    const QRect contents = label->contentsRect();
    const QFontMetrics metrics(label->font());
    const int flags = label->wordWrap() ? Qt::TextWordWrap : Qt::TextSingleLine;
    const int height =
        metrics.boundingRect(QRect(0, 0, contents.width(), 100000), flags, label->text()).height();
    const Qt::Alignment vertical = label->alignment() & Qt::AlignVertical_Mask;
    int middle;
    if (vertical & Qt::AlignVCenter)
        middle = contents.top() + contents.height() / 2;
    else if (vertical & Qt::AlignBottom)
        middle = contents.bottom() - height / 2;
    else  // no vertical alignment draws from the top
        middle = contents.top() + height / 2;
    return {height, middle};
}

bool isLink(const QWidget *w) {
    const auto *button = qobject_cast<const QPushButton *>(w);
    return button && button->isFlat() && !button->text().isEmpty();
}

}  // namespace

void checkLayout(QWidget *page, QWidget *window, bool darkTheme) {
    const QRect bounds(QPoint(0, 0), window->size());
    const QPixmap picture = window->grab();
    const QImage shot = picture.toImage();
    const qreal ratio = picture.devicePixelRatio();
    std::vector<QWidget *> controls;
    std::vector<QLabel *> texts;
    std::vector<QWidget *> links;
    for (QWidget *w : page->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(page) || w->width() == 0 || w->height() == 0) continue;
        const QRect at = inWindow(w, window);
        if (!bounds.intersects(at)) continue;  // scrolled out of sight
        auto *label = qobject_cast<QLabel *>(w);
        if (label && label->pixmap().isNull() && !label->text().isEmpty()) {
            if (!label->wordWrap()) {
                EXPECT_LE(label->sizeHint().width(), label->width() + 1)
                    << "clipped: " << nameOf(label);
            } else {
                // A text that wraps needs the height of all its lines at its width.
                EXPECT_LE(label->heightForWidth(label->width()), label->height() + 1)
                    << "cut at the bottom: " << nameOf(label);
            }
            texts.push_back(label);
        }
        if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            QString shown = button->text();
            shown.remove(QStringLiteral("&&"));
            EXPECT_FALSE(shown.contains(QLatin1Char('&')))
                << "an \"&\" taken as a mnemonic: " << nameOf(button);
            if (!button->text().isEmpty()) {
                EXPECT_LE(button->sizeHint().width(), button->width() + 1)
                    << "clipped: " << nameOf(button);
            }
        }
        if (w->objectName() == QLatin1String("flushBarError") ||
            w->objectName() == QLatin1String("flushBarSuccess"))
            checkMessageBar(w);
        if (auto *bar = qobject_cast<ZelvorAppBar *>(w)) {
            // Every screen's title bar alike, so that the title stays put from screen to screen:
            // its full height, its line along its bottom.
            const std::string title = bar->title()->text().toStdString();
            EXPECT_EQ(bar->height(), 69) << "title bar of " << title;
            const auto lines = bar->findChildren<ZelvorDivider *>(Qt::FindDirectChildrenOnly);
            EXPECT_EQ(lines.size(), 1) << "title bar of " << title;
            for (const ZelvorDivider *line : lines) {
                EXPECT_EQ(line->geometry().bottom(), bar->rect().bottom())
                    << "the line of the title bar of " << title << " at "
                    << inWindow(line, window).top() << ", not along its bottom at "
                    << inWindow(bar, window).bottom();
            }
        }
        if (isLink(w)) links.push_back(w);
        auto *raised = qobject_cast<QPushButton *>(w);
        if (raised && !raised->isFlat() && !raised->text().isEmpty()) {
            // Its edge, a fill or a border, shows against the page beside it: across its left
            // edge (clear of its label), or its top edge when it starts at the window's edge.
            const bool fromLeft = at.left() >= 4;
            const QPoint outside = fromLeft ? QPoint(at.left() - 3, at.center().y())
                                            : QPoint(at.center().x(), at.top() - 3);
            if (bounds.contains(outside)) {
                const QColor page = colourAt(shot, ratio, outside);
                int strongest = 0;
                for (int step = 0; step <= 6; ++step) {
                    const QPoint inside = fromLeft ? QPoint(at.left() + step, at.center().y())
                                                   : QPoint(at.center().x(), at.top() + step);
                    strongest =
                        std::max(strongest, difference(colourAt(shot, ratio, inside), page));
                }
                EXPECT_GT(strongest, 24)
                    << "a raised button drawn bare on its page: " << nameOf(raised);
            }
        }
        if (darkTheme && qobject_cast<QScrollBar *>(w)) {
            long long sum = 0;
            int count = 0;
            for (int y = at.top(); y <= at.bottom(); ++y)
                for (int x = at.left(); x <= at.right(); ++x) {
                    if (!bounds.contains(x, y)) continue;
                    const QColor c = colourAt(shot, ratio, QPoint(x, y));
                    sum += qGray(c.rgb());
                    ++count;
                }
            if (count > 0) {
                EXPECT_LT(sum / count, 110) << "a light scroll bar on the dark theme";
            }
        }
        if (qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w)) {
            EXPECT_GE(at.left(), bounds.left()) << nameOf(w);
            EXPECT_LE(at.right(), bounds.right()) << nameOf(w);
            for (QWidget *other : controls) {
                const QRect o = inWindow(other, window);
                if (!w->isAncestorOf(other) && !other->isAncestorOf(w)) {
                    EXPECT_FALSE(at.intersects(o)) << nameOf(w) << " over " << nameOf(other);
                }
            }
            controls.push_back(w);
        }
    }
    // A text with a link beside it (the two side by side, overlapping in height) reads as one
    // line: the text not wrapped, the letters of both on the same height.
    for (QLabel *label : texts) {
        const QRect l = inWindow(label, window);
        for (QWidget *link : links) {
            const QRect b = inWindow(link, window);
            const int overlap = std::min(l.bottom(), b.bottom()) - std::max(l.top(), b.top());
            const int gap = std::max(b.left() - l.right(), l.left() - b.right());
            if (overlap < std::min(l.height(), b.height()) / 2 || gap > 16) continue;
            const TextBlock block = textBlock(label);
            const QFontMetrics metrics(label->font());
            EXPECT_LT(block.height, metrics.height() + metrics.lineSpacing())
                << "\"" << label->text().toStdString() << "\" wraps beside " << nameOf(link);
            const int textMiddle = l.top() + block.middle;
            const int linkMiddle = b.top() + b.height() / 2;
            EXPECT_LE(std::abs(textMiddle - linkMiddle), 2)
                << "\"" << label->text().toStdString() << "\" and " << nameOf(link)
                << " are not on one line";
        }
    }
}

void checkInTheMiddle(const QWidget *dialog, const QWidget *window) {
    const QRect inside = window->geometry();
    const QRect placed = dialog->geometry();
    const QRect area = window->screen()->availableGeometry();
    const auto where = [&] {
        std::ostringstream out;
        out << nameOf(dialog) << " at " << placed.x() << "," << placed.y() << " " << placed.width()
            << "x" << placed.height() << ", the window at " << inside.x() << "," << inside.y()
            << " " << inside.width() << "x" << inside.height() << ", the screen's free area "
            << area.x() << "," << area.y() << " " << area.width() << "x" << area.height();
        return out.str();
    };
    // Whole on the screen: an edge would cut off its text or its buttons.
    EXPECT_TRUE(area.contains(dialog->frameGeometry())) << where() << ": not whole on the screen";
    // In the middle of the window, as far as the screen's edges let it be: a dialog wider than
    // the window and near an edge lies along that edge.
    const auto middle = [](int windowStart, int windowLength, int length, int areaStart,
                           int areaLength) {
        const int centred = windowStart + (windowLength - length) / 2;
        return std::max(areaStart, std::min(centred, areaStart + areaLength - length));
    };
    EXPECT_LE(std::abs(placed.x() -
                       middle(inside.x(), inside.width(), placed.width(), area.x(), area.width())),
              1)
        << where() << ": not in the middle across";
    EXPECT_LE(std::abs(placed.y() - middle(inside.y(), inside.height(), placed.height(), area.y(),
                                           area.height())),
              1)
        << where() << ": not in the middle down";
}

void checkMessageBar(const QWidget *bar) {
    const QLabel *text = bar->findChild<QLabel *>(QStringLiteral("flushBarMessage"));
    ASSERT_TRUE(text) << nameOf(bar) << " without its text";
    int icon = 0;
    for (const QLabel *label : bar->findChildren<QLabel *>())
        if (label != text) icon = std::max(icon, label->sizeHint().height());
    // The lines of the text at the width it has, and the padding of 16 above and below them
    // (or the icon, when it is the higher).
    const int lines = text->heightForWidth(text->width());
    EXPECT_GE(text->height(), lines)
        << "the text of the bar cut at the bottom: " << text->text().toStdString();
    EXPECT_EQ(bar->height(), std::max(lines, icon) + 2 * 16)
        << "a bar not as high as its text: " << text->text().toStdString();
}
