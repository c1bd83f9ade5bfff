// The desktop program opens its window offscreen and ends cleanly when asked to stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "process.h"

TEST(Program, StartsOffscreenAndQuitsCleanlyOnTerminate) {
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["QT_QPA_PLATFORM"] = "offscreen";
    std::mutex m;
    std::string err;
    TinyProcessLib::Process p({ZELVOR_CLIENT_BIN}, "", env, nullptr, [&](const char *b, size_t n) {
        std::lock_guard<std::mutex> lock(m);
        err.append(b, n);
    });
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
    ASSERT_FALSE(p.try_get_exit_status(status)) << "ended early with " << status << ": " << err;
    p.signal(SIGTERM);
    EXPECT_EQ(p.get_exit_status(), 0) << err;
}
