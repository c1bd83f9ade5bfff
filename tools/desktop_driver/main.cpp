// zelvor-desktop-driver: the desktop program's shell, built as the program builds it, driven by
// the commands of desktop_driver.h, one a line on standard input, each answered on standard
// output. The driver exits when its input ends.
//
//   zelvor-desktop-driver --screenshot FILE
// saves a PNG of the whole screen of the display named by DISPLAY (the program of a person's
// run, on an X server of its own) and exits; nothing of the program is built.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop_driver.h"
#include "presentation/common/storage_manager.h"
#include "presentation/core/app_widget.h"
#include "presentation/injection.h"
#include "presentation/run_zelvor.h"
#include "presentation/zelvor_application.h"

namespace {

using zelvor::desktopdriver::Driver;
using zelvor::desktopdriver::spinUntil;

// Lines of standard input, read on a thread of their own so that the event loop runs on.
class Input {
  public:
    Input() {
        std::thread([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(line);
            }
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }).detach();
    }
    // The next line, or nothing yet; `ended` once no line will come.
    std::optional<std::string> next(bool &ended) {
        std::lock_guard lock(m_mutex);
        ended = m_ended && m_lines.empty();
        if (m_lines.empty()) return std::nullopt;
        std::string line = std::move(m_lines.front());
        m_lines.pop_front();
        return line;
    }

  private:
    std::mutex m_mutex;
    std::deque<std::string> m_lines;  // guarded by m_mutex
    bool m_ended = false;             // guarded by m_mutex
};

// A PNG of the whole screen; 0 when saved.
int screenshotOfDisplay(int argc, char **argv, const QString &file) {
    QGuiApplication app(argc, argv);
    QScreen *screen = QGuiApplication::primaryScreen();
    const QPixmap shot = screen ? screen->grabWindow(0) : QPixmap();
    if (shot.isNull() || !shot.save(file, "PNG")) {
        std::cerr << "cannot save a screenshot to " << file.toStdString() << std::endl;
        return 1;
    }
    std::cout << file.toStdString() << " " << shot.width() << "x" << shot.height() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--screenshot")
        return screenshotOfDisplay(argc, argv, QString::fromLocal8Bit(argv[2]));
    configureInjection();
    ZelvorApplication app(argc, argv);
    prepareZelvor();
    auto ui = runZelvor();

    Input input;
    Driver driver(
        *ui->shell, [&input](bool &ended) { return input.next(ended); }, std::cout, std::cerr);
    std::cout << (spinUntil([&] { return ui->shell->isVisible(); }, 20000)
                      ? "ok ready"
                      : "fail the window did not show")
              << std::endl;
    // Commands are taken from the event loop, one at a time and once the press of the last one
    // is made: so also from inside the loop of a modal dialog that a press opened, which the
    // next command can then answer.
    bool busy = false;
    QTimer commands;
    QObject::connect(&commands, &QTimer::timeout, [&] {
        if (busy || driver.pressing()) return;
        bool ended = false;
        std::optional<std::string> line = input.next(ended);
        if (!line && !ended) return;
        busy = true;
        const bool more = line && driver.run(QString::fromStdString(*line).trimmed());
        busy = false;
        if (more) return;
        StorageManager::flush();
        // As the program does: no static destructor while a daemon call may still be running.
        std::cout.flush();
        std::_Exit(0);
    });
    commands.start(20);
    return app.exec();
}
