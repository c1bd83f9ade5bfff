#pragma once

// The daemon stops its companions with SIGINT to their process group. block_stop_signals()
// runs first thing in main, so that a stop that comes early waits instead of killing the
// program mid-way; wait_stop_signal() then blocks until SIGINT or SIGTERM arrives and returns
// its number.
void block_stop_signals();
int wait_stop_signal();
