// The daemon's service program with the test seams of its start open, for tests that need to
// stop or end it at a chosen point. From the environment:
//   ZELVORD_TEST_HOLD_AT=<step>        the start waits at that step until the file "release"
//                                      appears in the working directory (at most 120 s)
//   ZELVORD_TEST_KILL_AT=<step>        the process ends there by SIGKILL, as a power cut would
//   ZELVORD_TEST_HEAD_TIMEOUT_MS=<ms>  the local API's head time-out
// Every step is printed as "Step: <name>" when it begins.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "api_https_server.h"
#include "start_steps.h"
#include "zelvord_base.h"

int main(int argc, char **argv) {
    const char *hold = std::getenv("ZELVORD_TEST_HOLD_AT");
    const char *kill = std::getenv("ZELVORD_TEST_KILL_AT");
    if (const char *ms = std::getenv("ZELVORD_TEST_HEAD_TIMEOUT_MS"); ms != nullptr)
        zelvor::ApiHttpsServer::SetHeadTimeout(std::chrono::milliseconds(std::atol(ms)));
    const std::string holdAt = hold ? hold : "";
    const std::string killAt = kill ? kill : "";
    zelvor::SetStartHook([holdAt, killAt](const std::string &step) {
        std::printf("Step: %s\n", step.c_str());
        std::fflush(stdout);
        if (step == killAt) ::raise(SIGKILL);
        if (step != holdAt) return;
        std::printf("Held at %s\n", step.c_str());
        std::fflush(stdout);
        for (int i = 0; i < 12000 && !std::filesystem::exists("release"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    return RunMain(argc, argv);
}
