#include "client_test_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QThread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(ZELVOR_TEST_WIDGETS)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "presentation/zelvor_application.h"
#endif

#include "domain/config/settings.h"
#include "domain/logs/cloud_logging.h"
#include "presentation/common/storage_manager.h"

namespace {

// The client needs an application object for its event loop, and must not touch the real
// user's folders: every XDG folder points into a temporary one for the whole run.
class ClientEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        m_home = std::make_unique<QTemporaryDir>();
        for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
            qputenv(var, QFile::encodeName(m_home->filePath(QString::fromLatin1(var))));
        QDir(m_home->filePath(QStringLiteral("XDG_RUNTIME_DIR"))).mkpath(QStringLiteral("."));
        QFile::setPermissions(
            m_home->filePath(QStringLiteral("XDG_RUNTIME_DIR")),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("ZELVOR_DODOZEDA_SETTINGS",
                QFile::encodeName(m_home->filePath(QStringLiteral("settings.ini"))));
        static int argc = 1;
        static char name[] = "client_tests";
        static char *argv[] = {name, nullptr};
#if defined(ZELVOR_TEST_XVFB) && !defined(ZELVOR_SANITIZED_BUILD)
        startXvfb();
#endif
#if defined(ZELVOR_TEST_WIDGETS)
        // Offscreen unless the run picks a platform (the Xvfb runs do).
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        m_app = std::make_unique<ZelvorApplication>(argc, argv);
#else
        m_app = std::make_unique<QCoreApplication>(argc, argv);
#endif
        QCoreApplication::setApplicationName(QStringLiteral("zelvor_dodozeda"));
        CloudLogging::useSessionValues(&StorageManager::sessionValues());
    }
    void TearDown() override {
        m_app.reset();
        m_home.reset();
#if defined(ZELVOR_TEST_XVFB)
        if (m_xvfb > 0) {
            ::kill(m_xvfb, SIGTERM);
            ::waitpid(m_xvfb, nullptr, 0);
        }
#endif
    }

  private:
#if defined(ZELVOR_TEST_XVFB)
    // An X server of the test's own on a display numbered from the test's pid, so that tests
    // running at the same time never share one; a number in use makes Xvfb end, and the next
    // one is tried.
    void startXvfb() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int display = 200 + (::getpid() + attempt * 7) % 5000;
            const std::string name = ":" + std::to_string(display);
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(display)) ||
                QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)))
                continue;  // another server's
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
                         "tcp", static_cast<char *>(nullptr));
                ::_exit(127);
            }
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(display);
            // A guard for a loaded machine: the wait ends as the server is up.
            bool reaped = false;
            for (int wait = 0; wait < 1200 && !reaped; ++wait) {
                reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;  // it could not start
                if (!reaped && QFile::exists(socket)) {
                    m_xvfb = pid;
                    qputenv("DISPLAY", QByteArray::fromStdString(name));
                    qputenv("QT_QPA_PLATFORM", "xcb");
                    return;
                }
                if (!reaped) ::usleep(50 * 1000);
            }
            // Signalled only while it is our child not yet reaped: a reaped pid may be anyone's.
            if (!reaped) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
        std::fprintf(stderr, "Xvfb did not start\n");
    }
    pid_t m_xvfb = -1;
#endif
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QCoreApplication> m_app;
};

[[maybe_unused]] auto *const g_environment =
    ::testing::AddGlobalTestEnvironment(new ClientEnvironment);

std::mutex g_logMutex;
QStringList g_lines;
LogCapture *g_capture = nullptr;

}  // namespace

bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

LogCapture::LogCapture() {
    std::lock_guard lock(g_logMutex);
    g_lines.clear();
    g_capture = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(m_previous);
    std::lock_guard lock(g_logMutex);
    g_capture = nullptr;
}

void LogCapture::handler(QtMsgType, const QMessageLogContext &context, const QString &message) {
    std::lock_guard lock(g_logMutex);
    if (g_capture)
        g_lines.append(QString::fromLatin1(context.category ? context.category : "") +
                       QStringLiteral(": ") + message);
}

QStringList LogCapture::lines() const {
    std::lock_guard lock(g_logMutex);
    return g_lines;
}

bool LogCapture::anyContains(const QString &text) const {
    std::lock_guard lock(g_logMutex);
    for (const QString &line : g_lines)
        if (line.contains(text)) return true;
    return false;
}

ScopedStore::ScopedStore() {
    StorageManager::open(storeFile(), keyFile());
}

ScopedStore::~ScopedStore() {
    // Leave a store in memory only, so that nothing outlives the folder.
    StorageManager::open(QString(), QString());
    AppSettings::resetOverrides();
}
