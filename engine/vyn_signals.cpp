// The process-wide signal handling that every engine start installs.
#include "vyn_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

void signal_handler_alarm(int) {}

void signal_handler_app(int sig) {
    if (sig != SIGTERM && sig != SIGINT) return;
    // Only async-signal-safe calls: one write of the line, then the end without exit handlers.
    char line[32] = "[DEBUG] Signal is ";
    size_t n = strlen(line);
    char digits[12];
    int d = 0;
    for (unsigned v = static_cast<unsigned>(sig); d == 0 || v != 0; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0) line[n++] = digits[--d];
    line[n++] = '\n';
    ssize_t ignored = write(STDOUT_FILENO, line, n);
    (void)ignored;
    _exit(0);
}

void vyn_install_signal_handlers() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    struct sigaction alarm {};
    alarm.sa_handler = signal_handler_alarm;  // no SA_RESTART: the signal cuts sleeps short
    sigaction(SIGALRM, &alarm, nullptr);
    struct sigaction app {};
    app.sa_handler = signal_handler_app;
    sigaction(SIGTERM, &app, nullptr);
    sigaction(SIGINT, &app, nullptr);
}
