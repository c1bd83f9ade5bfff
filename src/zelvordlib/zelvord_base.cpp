// The daemon's command-line entry: prepare the process, then serve the local API on the
// calling thread until the server stops (by a terminate or interrupt signal, among others).
#include "zelvord_base.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <args.hxx>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "api_https_server.h"
#include "api_server.h"
#include "api_session.h"
#include "local_data.h"
#include "log.h"
#include "misc_util.h"
#include "session.h"
#include "ssl_data.h"
#include "start_steps.h"
#include "zelvor_task.h"

#define ZELVOR_EXPORT __attribute__((visibility("default")))

namespace zelvor {

namespace {

// How long a stop may take from the signal to the end of the process.
constexpr auto kStopBound = std::chrono::milliseconds(4500);

// Terminate and interrupt stop the daemon, so that it leaves through its normal end: the log
// closed, every thread joined, exit status 0. The signals are blocked at once and taken by one
// thread with sigwait from the first moment of the start: a stop asked for during the start is
// recorded and ends it at its next step, and the server is stopped whether it listens already
// or only comes up later. Cloud requests in flight are cancelled first, so that request threads
// and the checker waiting on an unanswering cloud end at once. SIGUSR1 releases the thread when
// the daemon ends for another reason.
class SignalStopper {
  public:
    SignalStopper() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] {
            int signal = 0;
            sigwait(&set_, &signal);
            if (signal == SIGUSR1) return;
            signalled_ = std::chrono::steady_clock::now();
            requested_ = true;
            CancelCloudRequests();
            StopServing();
        });
    }
    // Whether a stop was asked for; the start checks it between its steps. A signal that was
    // sent but not yet taken (the waiting thread may not have run since) counts as well, so
    // that the stop ends the start at its next step however the threads are scheduled.
    bool Requested() const {
        if (requested_) return true;
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) != 0) return false;
        return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
    }
    // When the process must have ended: the signal's time plus the bound (read after the
    // server stopped, which the signal thread did after taking the time).
    std::chrono::steady_clock::time_point Deadline() const {
        const auto signalled = signalled_.load();
        return (signalled == std::chrono::steady_clock::time_point()
                    ? std::chrono::steady_clock::now()
                    : signalled) +
               kStopBound;
    }
    ~SignalStopper() {
        if (thread_.joinable()) {
            pthread_kill(thread_.native_handle(), SIGUSR1);
            thread_.join();
        }
    }

  private:
    sigset_t set_;
    std::atomic<std::chrono::steady_clock::time_point> signalled_{};
    std::atomic<bool> requested_{false};
    std::thread thread_;
};

// The daemon's last words, on every road to its normal end.
void SayStopped() {
    std::printf("Server stopped\n");
    std::fflush(stdout);
    log_info("Server stopped");
}

}  // namespace

bool StartZelvord(WorkerList &workers, const BoundFn &onBound) {
    try {
        InitLocalData();
    } catch (const std::exception &e) {
        log_error("Local data: %s", e.what());
        return false;
    }
    return StartServer("127.0.0.1", ApiEndpoints::LocalPort(), workers,
                       ObjectContainer::GetZelvordWorkers, true,
                       [&onBound](const std::shared_ptr<httplib::Server> &server, int port) {
                           HttpWorker::SetZelvordPort(port);
                           if (onBound) onBound(server, port);
                       });
}

}  // namespace zelvor

ZELVOR_EXPORT int RunMain(int argc, char **argv) {
    using namespace zelvor;
    args::ArgumentParser parser("", "");
    args::HelpFlag help(parser, "help", "", {'h', "help"});
    args::ValueFlag<std::string> nodeId(parser, "node-id", "", {"node-id"});
    args::ValueFlag<int> port(parser, "port", "", {"port"});
    try {
        parser.ParseCLI(argc, argv);
    } catch (const args::Help &) {
        std::cout << parser;
        return 0;
    } catch (const args::Error &e) {
        std::cerr << e.what() << std::endl;
        std::cerr << parser;
        return -1;
    }
    if (port) {
        if (args::get(port) < 0 || args::get(port) > 65535) {
            std::cerr << "port must be 0 to 65535" << std::endl;
            return -1;
        }
        ApiEndpoints::SetLocalPort(args::get(port));
    }

    SignalStopper stopper;
    // A stop asked for during a step ends the start once that step is done (the TLS material,
    // for one, is never left half written by it).
    const auto stopped = [&stopper](bool logOpen) {
        if (!stopper.Requested()) return false;
        SayStopped();
        if (logOpen) api_session::ShutdownLog();
        return true;
    };

    StartStep("tls-material");
    // A stale tunnel companion is found by its exact program path (a setting), never by a
    // name that another program could carry.
    KillExe(GetZelvorTunnelPath());

    // The daemon's material is its working directory's; who may read the client key is the
    // service's setting. A group that does not exist (yet) leaves the key root's alone: the
    // daemon serves, and the operator is told how to make the group.
    SslSettings sslSettings = DaemonSslSettings();
    std::string groupWarning;
    if (gid_t gid = 0;
        !sslSettings.clientKeyGroup.empty() && !ResolveGroup(sslSettings.clientKeyGroup, gid)) {
        groupWarning = "Client key group " + sslSettings.clientKeyGroup +
                       " does not exist: the client key stays readable by root alone. Create "
                       "the group (systemd-sysusers, or groupadd --system " +
                       sslSettings.clientKeyGroup + ") and restart the daemon.";
        std::printf("%s\n", groupWarning.c_str());
        sslSettings.clientKeyGroup.clear();
    }
    SetSslSettings(sslSettings);
    std::string sslError = MakeSslMaterial(GetSslSettings());
    if (sslError.empty()) sslError = ApplyClientKeyAccess(GetSslSettings());
    if (sslError.empty()) sslError = InitSslData();
    if (!sslError.empty()) {
        std::printf("%s\n", sslError.c_str());
        std::exit(1);
    }
    if (stopped(false)) return 0;

    StartStep("local-data");
    try {
        InitLocalData();
    } catch (const std::exception &e) {
        // A configuration file that cannot be read is never overwritten: the operator decides.
        std::printf("%s\n", e.what());
        return 1;
    }
    if (stopped(false)) return 0;

    StartStep("log");
    ZelvordLogOptions logOptions = api_session::GetZelvordLogOptions();
    if (!api_session::InitLog(logOptions.commonLogLevel)) std::exit(-1);
    if (!groupWarning.empty()) log_warn(groupWarning);
    if (nodeId && !args::get(nodeId).empty()) {
        Session::SetLocalNodeId(args::get(nodeId));
        std::printf("localNodeId = %s\n", args::get(nodeId).c_str());
        log_info("localNodeId = %s", args::get(nodeId));
    }
    if (stopped(true)) return 0;

    StartStep("system-information");
    Session::GetSysInfo(false);
    if (stopped(true)) return 0;

    ZelvorTask task;
    task.Start();
    WorkerList workers;
    // Bound and about to listen; a stop from here on ends the listening as soon as it begins.
    bool served = StartZelvord(
        workers, [](const std::shared_ptr<httplib::Server> &, int) { StartStep("listen"); });
    // Stopped by a signal or not served at all: the checker ends with the daemon, so that the
    // process leaves with no thread of its own still running.
    task.Stop();
    const bool joined = task.Join(stopper.Deadline());
    if (served) SayStopped();
    if (!joined || ApiHttpsServer::RunningRequestWorkers() > 0) {
        // Work that outlived the bound (no cloud call: those were cancelled) still uses the
        // session and the task; the process ends here, without the destructors it would race.
        log_warn("Stopped with work still running");
        api_session::ShutdownLog();
        std::fflush(nullptr);
        std::_Exit(served ? 0 : 1);
    }
    api_session::ShutdownLog();
    // A daemon that could not serve says so by its exit status rather than by seeming to run.
    return served ? 0 : 1;
}

ZELVOR_EXPORT int RunMainDaemon(int argc, char **argv) {
    return RunMain(argc, argv);
}
