// The driver's commands (desktop_driver.h lists them): each looks for the widgets it needs by
// objectName at every look, and presses as a person does.
#include "desktop_driver.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <functional>
#include <string>

#include "presentation/common/widget_keys.h"
#include "presentation/core/zc_button.h"
#include "presentation/network_screen/network_list_item.h"

namespace zelvor::desktopdriver {

namespace {

// deleteLater() marks an object at once and deletes it on a later pass of the event loop. The
// mark lies in the object's data, which only a subclass may name.
struct DeletionMark : QObject {
    static bool on(const QObject *object) {
        return (object->*(&DeletionMark::d_ptr))->deleteLaterCalled;
    }
};

// A widget marked so, or under a parent marked so, is on its way out: a redraw has replaced it,
// and a press on it would be lost.
bool leaving(const QObject *object) {
    for (; object; object = object->parent())
        if (DeletionMark::on(object)) return true;
    return false;
}

// What a look by name takes: a widget that shows and stays.
bool present(const QWidget *widget) {
    return widget->isVisible() && !leaving(widget);
}

}  // namespace

bool spinUntil(const std::function<bool()> &done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

class Driver::Commands {
  public:
    Commands(QWidget &shell, NextLine nextLine, std::ostream &out, std::ostream &err,
             int pressWaitMs)
        : m_shell(shell),
          m_nextLine(std::move(nextLine)),
          m_out(out),
          m_err(err),
          m_pressWaitMs(pressWaitMs) {
        // Error bars live three seconds: they are collected as they come, whatever runs.
        QObject::connect(&m_watch, &QTimer::timeout, [this] { collectErrorBars(); });
        m_watch.start(50);
    }

    // Handles one command; false when the driver is to end.
    bool run(const QString &line) {
        if (!m_lost.isEmpty()) {
            reply(QStringLiteral("fail %1; not run: %2").arg(m_lost, line));
            m_lost.clear();
            return true;
        }
        const QString command = line.section(QLatin1Char(' '), 0, 0);
        const QString rest = line.section(QLatin1Char(' '), 1);
        if (command == QLatin1String("signin")) return signIn(rest.trimmed()), true;
        if (command == QLatin1String("home")) return home(), true;
        if (command == QLatin1String("networks")) return networks(), true;
        if (command == QLatin1String("connect")) return pressAndWait(rest, "Disconnect"), true;
        if (command == QLatin1String("disconnect")) return pressAndWait(rest, "Connect"), true;
        if (command == QLatin1String("state")) return state(rest), true;
        if (command == QLatin1String("press")) return pressRow(rest), true;
        if (command == QLatin1String("refresh")) return refresh(), true;
        if (command == QLatin1String("reload")) return reload(rest.toInt()), true;
        if (command == QLatin1String("bar")) return bar(rest), true;
        if (command == QLatin1String("screenshot")) return screenshot(rest.trimmed()), true;
        if (command == QLatin1String("menu")) return menu(rest.trimmed()), true;
        if (command == QLatin1String("click")) return clickNamed(rest.trimmed()), true;
        if (command == QLatin1String("wait"))
            return waitNamed(rest.section(QLatin1Char(' '), 0, 0),
                             rest.section(QLatin1Char(' '), 1).toInt()),
                   true;
        if (command == QLatin1String("text")) return textOf(rest.trimmed()), true;
        if (command == QLatin1String("back")) return clickNamed(QStringLiteral("appBarBack")), true;
        if (command == QLatin1String("errors")) return errors(), true;
        if (command == QLatin1String("quit")) return reply(QStringLiteral("ok")), false;
        reply(QStringLiteral("fail unknown command: ") + command);
        return true;
    }

    bool pressing() const { return m_pressing; }

  private:
    template <class T = QWidget>
    T *find(const QString &name) const {
        // Pages under the top one keep their widgets: the visible one is meant.
        for (T *found : m_shell.findChildren<T *>(name))
            if (present(found)) return found;
        return nullptr;
    }

    // Error bars shown so far are remembered, so that a wait looks at new ones only.
    QStringList newErrorBars() { return newBars(QStringLiteral("flushBarError")); }
    // Both kinds, the success bars marked: what a failed wait answers with.
    QStringList newBarsOfBothKinds() {
        QStringList texts = newErrorBars();
        for (const QString &text : newBars(QStringLiteral("flushBarSuccess")))
            texts << QStringLiteral("(success bar) ") + text;
        return texts;
    }
    QStringList newBars(const QString &kind) {
        QStringList texts;
        for (QWidget *top : QApplication::topLevelWidgets())
            for (QWidget *bar : top->findChildren<QWidget *>(kind)) {
                // A mark on the bar itself: a new bar may take a gone one's address.
                if (bar->property("driverSeen").toBool()) continue;
                bar->setProperty("driverSeen", true);
                if (auto *label = bar->findChild<QLabel *>(QStringLiteral("flushBarMessage")))
                    texts << label->text();
            }
        return texts;
    }

    // What the window shows, by objectName, for the answer to a wait that failed.
    QString showing() const {
        QStringList names;
        for (QWidget *w : m_shell.findChildren<QWidget *>())
            if (w->isVisible() && !w->objectName().isEmpty() &&
                !w->objectName().startsWith(QLatin1String("qt_")))
                names << w->objectName();
        names.removeDuplicates();
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top != m_shell.window() && top->isVisible())
                names.prepend(QStringLiteral("window:") + top->objectName());
        return QStringLiteral(" (showing: ") + names.mid(0, 20).join(QLatin1Char(' ')) + ')';
    }

    // What a person's press at the centre of `widget` lands on.
    static QWidget *landsOn(QWidget *widget) {
        QWidget *window = widget->window();
        QWidget *top = window->childAt(widget->mapTo(window, widget->rect().center()));
        return top ? top : window;
    }
    static bool uncovered(QWidget *widget) {
        QWidget *top = landsOn(widget);
        return top == widget || widget->isAncestorOf(top);
    }
    // The nearest named widget of what a press would land on, for a failed press's answer.
    static QString nameOf(QWidget *widget) {
        for (QWidget *w = widget; w; w = w->parentWidget())
            if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
                return w->objectName();
        return QString::fromLatin1(widget->metaObject()->className());
    }

    // Waits for the widget that `target` finds (looked up afresh each time) to be enabled and
    // uncovered; nothing, and in `why` what was wrong, when it was not within `ms`.
    QWidget *whenFree(const std::function<QWidget *()> &target, int ms, QString &why) {
        QWidget *found = nullptr;
        const bool free = spinUntil(
            [&] {
                found = target();
                return found && found->isEnabled() && uncovered(found);
            },
            ms);
        if (free) return found;
        if (!found)
            why = QStringLiteral("not there");
        else if (!found->isEnabled())
            why = QStringLiteral("not enabled");
        else
            why = QStringLiteral("covered by ") + nameOf(landsOn(found));
        return nullptr;
    }

    // Presses the widget that `target` finds once it is free; false with `why` when it was not.
    bool press(const std::function<QWidget *()> &target, int ms, QString &why) {
        QWidget *widget = whenFree(target, ms, why);
        if (!widget) return false;
        click(widget);
        return true;
    }

    void click(QWidget *widget) {
        m_pressedAt = QDateTime::currentMSecsSinceEpoch();
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    }

    void type(const QString &key, const QString &text) {
        auto *field = find<QLineEdit>(key);
        if (!field) return;
        field->setFocus();
        field->clear();
        QTest::keyClicks(field, text);
    }

    void signIn(const QString &email) {
        bool ended = false;
        std::optional<std::string> password;
        spinUntil([&] { return (password = m_nextLine(ended)) || ended; }, 10000);
        if (!password) return reply(QStringLiteral("fail no password line"));
        // Signed out, the program opens on the network list; the side menu's first row leads
        // to the sign-in screen, as a person finds it.
        if (!spinUntil(
                [&] {
                    return find(WidgetKeys::inputSignInEmail) ||
                           find(QStringLiteral("networkMenu"));
                },
                20000))
            return reply(QStringLiteral("fail no sign-in screen nor menu") + showing());
        QString why;
        if (!find(WidgetKeys::inputSignInEmail)) {
            if (!press([&] { return find(QStringLiteral("networkMenu")); }, 20000, why))
                return reply(QStringLiteral("fail menu button ") + why);
            QWidget *profile = nullptr;
            spinUntil([&] { return (profile = find(QStringLiteral("drawerProfile"))); }, 5000);
            // The menu slides in; a press meets the row once it is in place.
            spinUntil([] { return false; }, 800);
            if (profile && !press([&] { return find(QStringLiteral("drawerProfile")); }, 5000, why))
                return reply(QStringLiteral("fail menu row drawerProfile ") + why);
        }
        if (!spinUntil([&] { return find(WidgetKeys::inputSignInEmail) != nullptr; }, 20000))
            return reply(QStringLiteral("fail no sign-in screen") + showing());
        newBarsOfBothKinds();
        type(WidgetKeys::inputSignInEmail, email);
        type(WidgetKeys::inputSignInPassword, QString::fromStdString(*password));
        if (!press([&] { return find(WidgetKeys::btnSignIn); }, 20000, why))
            return reply(QStringLiteral("fail sign-in button ") + why);
        QStringList bars;
        const bool done = spinUntil(
            [&] {
                bars << newErrorBars();
                return !bars.isEmpty() || find(QStringLiteral("switchAccountScreen")) ||
                       find(QStringLiteral("networkScreen"));
            },
            30000);
        if (!bars.isEmpty())
            return reply(QStringLiteral("fail ") + bars.join(QLatin1String(" | ")));
        reply(done ? QStringLiteral("ok")
                   : QStringLiteral("fail no answer to the sign-in") + showing());
    }

    void home() {
        if (!find(QStringLiteral("networkScreen"))) {
            QString why;
            if (!press([&] { return find(QStringLiteral("switchAccountSkip")); }, 20000, why))
                return reply(QStringLiteral("fail Skip on the account picker ") + why + showing());
        }
        reply(spinUntil([&] { return find(QStringLiteral("networkScreen")) != nullptr; }, 20000)
                  ? QStringLiteral("ok")
                  : QStringLiteral("fail no network screen") + showing());
    }

    NetworkListItem *row(const QString &network) const {
        for (NetworkListItem *item : m_shell.findChildren<NetworkListItem *>()) {
            if (!present(item)) continue;
            auto *name = item->findChild<QLabel *>(QStringLiteral("networkName"));
            if (item->objectName() == QStringLiteral("networkItem_") + network ||
                (name && name->text() == network))
                return item;
        }
        return nullptr;
    }

    void networks() {
        QStringList names;
        spinUntil(
            [&] {
                names.clear();
                for (NetworkListItem *item : m_shell.findChildren<NetworkListItem *>())
                    if (present(item))
                        if (auto *name = item->findChild<QLabel *>(QStringLiteral("networkName")))
                            names << name->text();
                return !names.isEmpty();
            },
            30000);
        reply(names.isEmpty() ? QStringLiteral("fail no network rows") + showing()
                              : QStringLiteral("ok ") + names.join(QLatin1Char('|')));
    }

    // The row's button while it reads `label` (any label when empty).
    QPushButton *button(const QString &network, const QString &label) const {
        NetworkListItem *item = row(network);
        if (!item) return nullptr;
        if (!label.isEmpty() && item->button()->text() != label) return nullptr;
        return item->button();
    }

    void pressAndWait(const QString &network, const char *after) {
        const QString before = QString::fromLatin1(after) == QLatin1String("Connect")
                                   ? QStringLiteral("Disconnect")
                                   : QStringLiteral("Connect");
        newBarsOfBothKinds();
        QString why;
        if (!press([&] { return button(network, before); }, 30000, why))
            return reply(QStringLiteral("fail %1 on %2 %3").arg(before, network, why));
        const qint64 pressed = m_pressedAt;
        QStringList bars;
        const bool done = spinUntil(
            [&] {
                bars << newBarsOfBothKinds();
                QPushButton *b = button(network, QString::fromLatin1(after));
                return b && b->isEnabled();
            },
            90000);
        if (!done)
            return reply(QStringLiteral("fail still not %1: %2")
                             .arg(QString::fromLatin1(after), bars.join(QLatin1String(" | "))));
        reply(QStringLiteral("ok %1").arg(pressed));
    }

    void state(const QString &network) {
        NetworkListItem *item = row(network);
        reply(item ? QStringLiteral("ok ") + item->button()->text()
                   : QStringLiteral("fail no row ") + network);
    }

    void pressRow(const QString &network) {
        newBarsOfBothKinds();
        QString why;
        if (!press([&] { return button(network, QString()); }, 30000, why))
            return reply(QStringLiteral("fail button on %1 %2").arg(network, why));
        reply(QStringLiteral("ok"));
    }

    void refresh() {
        newBarsOfBothKinds();
        QString why;
        if (!press([&] { return find(QStringLiteral("networkRefresh")); }, 5000, why))
            return reply(QStringLiteral("fail refresh button ") + why);
        reply(QStringLiteral("ok"));
    }

    // Presses refresh and waits for the list drawn anew from a fresh answer. Every drawing makes
    // a new list widget while rows of networks still listed stay, so the list widget is marked;
    // a drawing from the cache shows its banner, and an earlier load may still answer late.
    void reload(int seconds) {
        for (QWidget *list : m_shell.findChildren<QWidget *>(WidgetKeys::networkList))
            list->setProperty("driverSeen", true);
        newBarsOfBothKinds();
        QString why;
        if (!press([&] { return find(QStringLiteral("networkRefresh")); }, 5000, why))
            return reply(QStringLiteral("fail refresh button ") + why + showing());
        QStringList bars;
        const bool done = spinUntil(
            [&] {
                bars << newBarsOfBothKinds();
                QWidget *list = find(WidgetKeys::networkList);
                return list && !list->property("driverSeen").toBool() &&
                       !find(QStringLiteral("networkCachedBanner"));
            },
            seconds * 1000);
        reply(done ? QStringLiteral("ok")
                   : QStringLiteral("fail no list drawn from a fresh answer: ") +
                         bars.join(QLatin1String(" | ")));
    }

    void bar(const QString &arguments) {
        const QString prefix = arguments.section(QLatin1Char(' '), 0, -2);
        const int seconds = arguments.section(QLatin1Char(' '), -1).toInt();
        QString found;
        QStringList others;
        spinUntil(
            [&] {
                for (const QString &text : newErrorBars()) {
                    if (text.startsWith(prefix))
                        found = text;
                    else
                        others << text;
                }
                return !found.isEmpty();
            },
            seconds * 1000);
        if (found.isEmpty())
            return reply(QStringLiteral("fail no bar \"%1\" (others: %2)")
                             .arg(prefix, others.join(QLatin1String(" | "))));
        reply(QStringLiteral("ok %1 %2")
                  .arg(QDateTime::currentMSecsSinceEpoch() - m_pressedAt)
                  .arg(found));
    }

    void collectErrorBars() {
        for (QWidget *top : QApplication::topLevelWidgets())
            for (QWidget *bar : top->findChildren<QWidget *>(QStringLiteral("flushBarError"))) {
                if (bar->property("driverCollected").toBool()) continue;
                bar->setProperty("driverCollected", true);
                auto *label = bar->findChild<QLabel *>(QStringLiteral("flushBarMessage"));
                m_errors << (label ? label->text() : QStringLiteral("(no text)"));
            }
    }

    void errors() {
        collectErrorBars();
        reply(m_errors.isEmpty() ? QStringLiteral("ok")
                                 : QStringLiteral("fail ") + m_errors.join(QLatin1String(" | ")));
        m_errors.clear();
    }

    // The visible widget of that objectName in any window, the topmost window's first.
    QWidget *anywhere(const QString &name) const {
        QWidgetList tops = QApplication::topLevelWidgets();
        std::stable_sort(tops.begin(), tops.end(),
                         [](QWidget *a, QWidget *b) { return a->isModal() && !b->isModal(); });
        for (QWidget *top : tops) {
            if (!top->isVisible()) continue;
            if (top->objectName() == name) return top;
            for (QWidget *found : top->findChildren<QWidget *>(name))
                if (present(found)) return found;
        }
        return nullptr;
    }

    // Whether a widget of that objectName in any window is on its way out.
    static bool goingAnywhere(const QString &name) {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (top->objectName() == name && leaving(top)) return true;
            for (QWidget *found : top->findChildren<QWidget *>(name))
                if (leaving(found)) return true;
        }
        return false;
    }

    void waitNamed(const QString &name, int seconds) {
        reply(spinUntil([&] { return anywhere(name) != nullptr; }, seconds * 1000)
                  ? QStringLiteral("ok")
                  : QStringLiteral("fail no %1").arg(name) + showing());
    }

    void clickNamed(const QString &name) {
        QString why;
        QWidget *w = whenFree([&] { return anywhere(name); }, 20000, why);
        if (!w) return reply(QStringLiteral("fail %1 %2").arg(name, why) + showing());
        pressAfterAnswer(name, [this, name] { return anywhere(name); });
    }

    // Answers "ok", then presses: a press that opens a modal dialog runs the dialog's own loop,
    // so it is made from the event loop once this command has answered, and the next command
    // reaches the dialog. A redraw may replace the widget in between (the one seen goes with
    // deleteLater, its successor shows a pass later), so the press takes what `target` finds
    // then, once it is enabled and uncovered; the next command waits for the press. A press
    // that finds nothing to take in time is lost: said on the error stream, it fails the next
    // command.
    void pressAfterAnswer(const QString &name, const std::function<QWidget *()> &target) {
        m_pressing = true;
        reply(QStringLiteral("ok"));
        QElapsedTimer since;
        since.start();
        pressWhenFree(name, target, since, 0);
    }

    void pressWhenFree(const QString &name, const std::function<QWidget *()> &target,
                       const QElapsedTimer &since, int delayMs) {
        QTimer::singleShot(delayMs, &m_alive, [this, name, target, since] {
            QWidget *widget = target();
            const bool free = widget && widget->isEnabled() && uncovered(widget);
            if (!free && since.elapsed() < m_pressWaitMs)
                return pressWhenFree(name, target, since, 20);
            m_pressing = false;
            if (free) return click(widget);
            QString why = QStringLiteral("not there");
            if (widget)
                why = widget->isEnabled() ? QStringLiteral("covered by ") + nameOf(landsOn(widget))
                                          : QStringLiteral("not enabled");
            else if (goingAnywhere(name))
                why = QStringLiteral("only one on its way out");
            m_lost = QStringLiteral("the press on %1 after its \"ok\" was lost: %2").arg(name, why);
            m_err << m_lost.toStdString() << std::endl;
        });
    }

    void textOf(const QString &name) {
        QWidget *w = nullptr;
        if (!spinUntil([&] { return (w = anywhere(name)) != nullptr; }, 20000))
            return reply(QStringLiteral("fail no %1").arg(name) + showing());
        if (auto *label = qobject_cast<QLabel *>(w))
            return reply(QStringLiteral("ok ") + label->text());
        if (auto *button = qobject_cast<ZelvorButton *>(w))
            return reply(QStringLiteral("ok ") + button->label());
        if (auto *button = qobject_cast<QPushButton *>(w))
            return reply(QStringLiteral("ok ") + button->text());
        reply(QStringLiteral("fail %1 shows no text").arg(name));
    }

    void menu(const QString &row) {
        QString why;
        // A menu left open (some rows keep it so) is used as it is; a closed one lies beside the
        // window.
        QWidget *open = find(row);
        if (!open || !uncovered(open)) {
            if (!press([&] { return find(QStringLiteral("networkMenu")); }, 20000, why))
                return reply(QStringLiteral("fail menu button ") + why + showing());
            if (!spinUntil([&] { return find(row) != nullptr; }, 5000))
                return reply(QStringLiteral("fail no menu row %1").arg(row) + showing());
            // The menu slides in; a press meets the row once it is in place.
            spinUntil([] { return false; }, 800);
        }
        QWidget *entry = whenFree([&] { return find(row); }, 5000, why);
        if (!entry) return reply(QStringLiteral("fail menu row %1 %2").arg(row, why) + showing());
        pressAfterAnswer(row, [this, row] { return find(row); });
    }

    // A progress overlay on the window, or nothing.
    QWidget *overlayUp() const {
        for (const QString &name : {QStringLiteral("zelvorLoader"), QStringLiteral("pageOverlay")})
            if (QWidget *overlay = find(name)) return overlay;
        return nullptr;
    }

    void screenshot(const QString &file) {
        // Let the message bars of the last step slide away first, and a load end.
        spinUntil([] { return false; }, 4500);
        spinUntil([&] { return overlayUp() == nullptr; }, 10000);
        const QWidget *overlay = overlayUp();
        QWidget *window = m_shell.window();
        QImage image;
        // On an X server the picture is what the server shows; elsewhere the widget paints it.
        if (QGuiApplication::platformName() == QLatin1String("xcb") && window->windowHandle())
            image = window->screen()->grabWindow(window->winId()).toImage();
        if (image.isNull()) image = window->grab().toImage();
        if (image.isNull() || !image.save(file, "PNG"))
            return reply(QStringLiteral("fail cannot save ") + file);
        if (overlay)
            return reply(QStringLiteral("fail a progress overlay stays up: %1 (saved %2)")
                             .arg(overlay->objectName(), file));
        reply(QStringLiteral("ok %1x%2").arg(image.width()).arg(image.height()));
    }

    void reply(const QString &text) { m_out << text.toStdString() << std::endl; }

    QWidget &m_shell;
    NextLine m_nextLine;
    std::ostream &m_out;
    std::ostream &m_err;
    const int m_pressWaitMs;
    qint64 m_pressedAt = 0;
    QStringList m_errors;     // error bars collected since the last "errors"
    QTimer m_watch;           // collects the error bars
    bool m_pressing = false;  // a press after its answer is still to be made
    QString m_lost;           // what the last lost press found, until a command answers it
    QObject m_alive;          // ends the presses still to be made with the driver
};

Driver::Driver(QWidget &shell, NextLine nextLine, std::ostream &out, std::ostream &err,
               int pressWaitMs)
    : m_commands(std::make_unique<Commands>(shell, std::move(nextLine), out, err, pressWaitMs)) {}

Driver::~Driver() = default;

bool Driver::run(const QString &line) {
    return m_commands->run(line);
}

bool Driver::pressing() const {
    return m_commands->pressing();
}

}  // namespace zelvor::desktopdriver
