#include "client_test_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QThread>
#include <cstdlib>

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
        m_app = std::make_unique<QCoreApplication>(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("zelvor_dodozeda"));
        CloudLogging::useSessionValues(&StorageManager::sessionValues());
    }
    void TearDown() override {
        m_app.reset();
        m_home.reset();
    }

  private:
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
