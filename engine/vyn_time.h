// Clocks of the engine. Every wall-clock read and every timed pause of the engine goes through
// one replaceable clock, so that tests can run log rotation, heartbeats and the start and stop
// polls on a fake clock. Waits that a wake-up must be able to end (worker sleeps) use the
// monotonic clock directly and are not part of this seam.
#pragma once

#include <ctime>

#include <cstddef>
#include <cstdint>

struct vyn_clock {
    // Wall-clock time since the epoch; 0, or -1 when the clock cannot be read.
    int (*now)(void *arg, timespec *out);
    // Pauses the calling thread for usec microseconds.
    void (*sleep)(void *arg, uint64_t usec);
    void *arg;
};

// Installs a clock for the whole process (it must outlive its use); null restores the system
// clock.
void vyn_time_set_clock(const vyn_clock *clock);

// Wall-clock time through the installed clock; 0 or -1.
int vyn_time_now(timespec *out);
// Seconds and microseconds since 1970; 0 when the clock cannot be read.
uint64_t vyn_timestamp_sec();
uint64_t vyn_timestamp_usec();
// The current or given time as local time, formatted with strftime; returns its result.
size_t vyn_now_timef(const char *format, char *out, size_t size);
size_t vyn_timef(const char *format, time_t seconds, char *out, size_t size);
// Local day of month (1 to 31) and day of year (0 to 365); 0 and -1 when the clock fails.
int vyn_now_mday();
int vyn_now_yday();
// Pauses through the installed clock.
void vyn_sleep_usec(uint64_t usec);
