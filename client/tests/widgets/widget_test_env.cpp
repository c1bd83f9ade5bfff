/*
 * Prepares the process for the widget tests and gives them a way to wait. The environment is
 * registered during static initialisation, ahead of the test run; its set-up points the folders
 * and the platform variable first and builds the QApplication afterwards, because Qt reads the
 * platform at that moment. spinUntil then runs that application's events on the calling thread
 * until the condition holds or the time is up.
 */
#include "widget_test_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <memory>

namespace {

class WidgetEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        m_home = std::make_unique<QTemporaryDir>();
        for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
            qputenv(var, QFile::encodeName(m_home->filePath(QString::fromLatin1(var))));
        const QString runtime = m_home->filePath(QStringLiteral("XDG_RUNTIME_DIR"));
        QDir(runtime).mkpath(QStringLiteral("."));
        // A runtime directory has to be accessible to its owner alone.
        QFile::setPermissions(
            runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("ZELVOR_DODOZEDA_SETTINGS",
                QFile::encodeName(m_home->filePath(QStringLiteral("settings.ini"))));
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps referring to argc and argv, so they must outlive this function.
        static int argc = 1;
        static char name[] = "client_widget_tests";
        static char *argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("zelvor_dodozeda"));
    }
    void TearDown() override {
        // The application goes first, while its folders still exist.
        m_app.reset();
        m_home.reset();
    }

  private:
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QApplication> m_app;
};

[[maybe_unused]] auto *const g_environment =
    ::testing::AddGlobalTestEnvironment(new WidgetEnvironment);

}  // namespace

bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // The condition is tested before the clock, so one that already holds succeeds even with a
        // zero timeout.
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}
