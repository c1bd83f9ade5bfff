/*
 * Turns a stop signal into an orderly exit on the event loop. The signals stay blocked from
 * holdStopSignals() until the constructor has the pipe, the notifier and the handlers in place.
 * The pipe is a global because a signal handler gets no object, so one instance at a time can use
 * it.
 */
#include "presentation/quit_on_signal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>

#include "presentation/common/storage_manager.h"
#include "presentation/common/zelvor_ffi/zelvor_ffi_impl.h"

namespace {
int g_pipe[2] = {-1, -1};

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    return set;
}

void on_signal(int) {
    const char byte = 1;
    // When the pipe is full this byte is dropped without harm: those already in it wake the loop.
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
}
}  // namespace

void QuitOnSignal::holdStopSignals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QuitOnSignal::QuitOnSignal(QObject *parent) : QObject(parent) {
    const sigset_t set = stop_signals();
    // O_NONBLOCK lets the drain loop below end once the pipe is empty.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without the pipe a stop keeps its default action.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [] {
        char buf[16];
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
        quitNow();
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    // Comes last, so that a held signal meets the new handler and a working pipe.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

QuitOnSignal::~QuitOnSignal() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    for (int &fd : g_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void QuitOnSignal::quitNow() {
    StorageManager::flush();
    // A call that does not end within the bound stays behind, inside the library, and ends
    // with the process.
    ZelvorFFIImpl::waitForCalls(callsAtExit);
    // _exit() skips the stdio clean-up, so buffered output would be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}
