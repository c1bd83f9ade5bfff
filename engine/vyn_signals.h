// The process-wide signal handling of an engine start.
#ifndef VYN_SIGNALS_H
#define VYN_SIGNALS_H

// SIGPIPE is ignored; SIGALRM only wakes a sleeping thread; SIGTERM and SIGINT end the process
// with status 0 after "[DEBUG] Signal is %d".
void signal_handler_alarm(int sig);
void signal_handler_app(int sig);
// Installs the three; every start_vyn calls it.
void vyn_install_signal_handlers();

#endif
