// The desktop driver's press after its answer: "click" answers "ok" and presses from the event
// loop afterwards. A redraw in between replaces the widget it saw (the program's lists drop
// their rows with delete or deleteLater and lay out new ones of the same name, which show a
// pass later): the press lands on the widget that bears the name then, and a press that finds
// none is said on the error stream and fails the next command. Offscreen, on a small window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_driver.h"

namespace {

using zelvor::desktopdriver::Driver;
using zelvor::desktopdriver::spinUntil;

// The one application of the process, made before the first widget.
struct Application {
    Application() { [[maybe_unused]] static QApplication *application = make(); }

    static QApplication *make() {
        static int argc = 1;
        static char name[] = "desktop_driver_tests";
        static char *argv[] = {name, nullptr};
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // A runtime folder of the test's own, gone with it: without one Qt makes one in /tmp.
        static QTemporaryDir runtime;
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        // Never destroyed: Qt's own statics may be gone by the time a static one would be.
        return new QApplication(argc, argv);
    }
};

// A window with a button "target" that records its presses, and a driver on it whose press
// waits `pressWaitMs` at most.
class Scene {
  public:
    explicit Scene(int pressWaitMs) {
        m_window.resize(240, 160);
        m_column = new QVBoxLayout(&m_window);
        target = addTarget();
        m_window.show();
        m_driver = std::make_unique<Driver>(
            m_window, [](bool &ended) { return ended = true, std::optional<std::string>(); }, m_out,
            m_err, pressWaitMs);
    }

    // A new button "target" laid out in the window, as a redraw lays out its new rows.
    QPushButton *addTarget() {
        auto *button = new QPushButton(QStringLiteral("Go"), &m_window);
        button->setObjectName(QStringLiteral("target"));
        m_column->addWidget(button);
        QObject::connect(button, &QPushButton::clicked,
                         [this, button] { pressed.push_back(button); });
        return button;
    }
    void dropFromLayout(QWidget *widget) { m_column->removeWidget(widget); }

    // The driver's answer to `line`.
    std::string command(const char *line) {
        m_out.str({});
        m_driver->run(QString::fromLatin1(line));
        std::string answer = m_out.str();
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }
    std::string errors() const { return m_err.str(); }
    bool pressing() const { return m_driver->pressing(); }

    QPushButton *target = nullptr;
    std::vector<QObject *> pressed;  // the buttons pressed, in order (compared, never used)

  private:
    Application m_application;
    QWidget m_window;
    QVBoxLayout *m_column = nullptr;
    std::ostringstream m_out, m_err;
    std::unique_ptr<Driver> m_driver;  // before the window goes
};

// How a redraw lets the button seen go.
struct Redraw {
    const char *name;
    std::function<void(Scene &, QPushButton *)> letGo;
};
const std::vector<Redraw> kRedraws = {
    {"deleted at once", [](Scene &, QPushButton *old) { delete old; }},
    {"deleted later, still there at the press",
     [](Scene &scene, QPushButton *old) {
         scene.dropFromLayout(old);
         old->deleteLater();
     }},
};

TEST(DesktopDriverPress, LandsOnTheWidgetThatBearsTheNameAtThePress) {
    for (const Redraw &redraw : kRedraws) {
        SCOPED_TRACE(redraw.name);
        Scene scene(20000);
        ASSERT_EQ(scene.command("click target"), "ok");
        // Before the event loop runs again, as when the redraw's cause was already queued.
        redraw.letGo(scene, scene.target);
        QPushButton *successor = scene.addTarget();
        // A guard: the wait ends with the press.
        spinUntil([&] { return !scene.pressed.empty() || !scene.pressing(); }, 20000);
        spinUntil([] { return false; }, 100);
        EXPECT_EQ(scene.pressed, std::vector<QObject *>{successor});
        EXPECT_EQ(scene.errors(), "");
        EXPECT_EQ(scene.command("errors"), "ok");
    }
}

TEST(DesktopDriverPress, APressThatFindsNothingFailsTheNextCommand) {
    for (const Redraw &redraw : kRedraws) {
        SCOPED_TRACE(redraw.name);
        // The wait is cut short here: nothing comes in its place.
        Scene scene(300);
        ASSERT_EQ(scene.command("click target"), "ok");
        redraw.letGo(scene, scene.target);
        spinUntil([&] { return !scene.errors().empty(); }, 5000);
        EXPECT_TRUE(scene.pressed.empty());
        EXPECT_NE(scene.errors().find("target"), std::string::npos) << scene.errors();
        // The next command answers for the press and is not run; the one after it is.
        const std::string next = scene.command("errors");
        EXPECT_EQ(next.rfind("fail ", 0), 0u) << next;
        EXPECT_NE(next.find("target"), std::string::npos) << next;
        EXPECT_EQ(scene.command("errors"), "ok");
    }
}

}  // namespace
