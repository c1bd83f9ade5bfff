// The desktop program opens its window offscreen and ends cleanly when asked to stop, also
// while a daemon call is stuck.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <QFile>
#include <QSettings>

#include "client_test_env.h"
#include "domain/core/response_model/user.h"
#include "presentation/common/storage_manager.h"
#include "process.h"

namespace {

std::map<std::string, std::string> currentEnvironment() {
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env;
}

std::string readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// The desktop program started with `env`; what it writes on standard error is kept for the
// failure messages.
class StartedProgram {
  public:
    explicit StartedProgram(const std::map<std::string, std::string> &env)
        : m_process({ZELVOR_CLIENT_BIN}, "", env, nullptr, [this](const char *b, size_t n) {
              std::lock_guard<std::mutex> lock(m_mutex);
              m_err.append(b, n);
          }) {}
    TinyProcessLib::Process &process() { return m_process; }
    std::string errors() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_err;
    }

  private:
    mutable std::mutex m_mutex;
    std::string m_err;
    TinyProcessLib::Process m_process;  // last: its reader thread writes the members above
};

}  // namespace

TEST(Program, StartsOffscreenAndQuitsCleanlyOnTerminate) {
    auto env = currentEnvironment();
    env["QT_QPA_PLATFORM"] = "offscreen";
    StartedProgram program(env);
    TinyProcessLib::Process &p = program.process();
    ASSERT_GT(p.get_id(), 0);
    // Wait until the program catches SIGTERM (its stop handler is in place), however slowly a
    // loaded or sanitized build starts; then it must still be running a moment later.
    auto catchesTerm = [&] {
        std::ifstream status("/proc/" + std::to_string(p.get_id()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        return 0ull;
    };
    for (int i = 0; i < 1200 && !catchesTerm(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    ASSERT_FALSE(p.try_get_exit_status(status)) << "ended early with " << status << ": " << program.errors();
    p.signal(SIGTERM);
    EXPECT_EQ(p.get_exit_status(), 0) << program.errors();
}


// A daemon call that never returns (the daemon does not answer) holds the program's way out
// only up to its bound: asked to stop, the program ends, cleanly, while the call is still
// inside the library.
TEST(Program, AStuckDaemonCallDoesNotHoldTheQuit) {
    ScopedStore store;
    User user;
    user.userId = "u1";
    user.email = "dana@example.org";
    user.token = "t1";
    user.accountId = "a1";
    StorageManager::saveUserSession(user);
    StorageManager::flush();
    const QString scripts = store.path(QStringLiteral("scripts.json"));
    const QString trace = store.path(QStringLiteral("trace.log"));
    {
        QFile file(scripts);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The first call of a signed-in start: held until the process ends.
        file.write(R"({"GetNetworkQueryParams": {"reply": "{}", "delayMs": -1}})");
    }
    const QString ini = store.path(QStringLiteral("settings.ini"));
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("daemon/libraryPath"),
                          QStringLiteral(ZELVOR_FAKE_ZELVORD));
        settings.setValue(QStringLiteral("cloud/apiBaseUrl"), QStringLiteral("http://127.0.0.1:9"));
        settings.setValue(QStringLiteral("cloud/reachabilityHost"), QStringLiteral("localhost"));
        settings.setValue(QStringLiteral("store/file"), store.storeFile());
        settings.setValue(QStringLiteral("store/keyFile"), store.keyFile());
    }
    auto env = currentEnvironment();
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["ZELVOR_DODOZEDA_SETTINGS"] = ini.toStdString();
    env["FAKE_ZELVORD_SCRIPTS"] = scripts.toStdString();
    env["FAKE_ZELVORD_TRACE"] = trace.toStdString();
    StartedProgram program(env);
    TinyProcessLib::Process &p = program.process();
    ASSERT_GT(p.get_id(), 0);
    // Deadlock guards only: the order of events decides.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 600 && !(ended = p.try_get_exit_status(status)); ++i) {
        if (readAll(trace).find("start GetNetworkQueryParams") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(ended) << "ended early with " << status << ": " << program.errors();
    ASSERT_NE(readAll(trace).find("start GetNetworkQueryParams"), std::string::npos) << program.errors();
    p.signal(SIGTERM);
    for (int i = 0; i < 600 && !(ended = p.try_get_exit_status(status)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ended) p.kill(true);
    ASSERT_TRUE(ended) << "the program did not end: " << program.errors();
    EXPECT_EQ(status, 0) << program.errors();
    EXPECT_EQ(readAll(trace).find("end GetNetworkQueryParams"), std::string::npos)
        << "the call was to stay inside the library";
}
