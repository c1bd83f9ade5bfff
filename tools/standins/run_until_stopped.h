#pragma once

// Blocks until SIGINT or SIGTERM arrives (the daemon stops its companions with SIGINT to
// their process group) and returns the signal number.
int run_until_stopped();
