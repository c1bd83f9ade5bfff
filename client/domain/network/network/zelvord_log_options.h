/*
 * Carries the daemon half of LogOptionConf: a log level, the days to keep logs and a console
 * switch.
 */
#pragma once
#include "domain/core/json_record.h"

// The daemon's own log options.
struct ZelvordLogOptions {
    JInt commonLogLevel;
    JInt keepLogDays;
    JBool noConsoleLogForCli;

    ZELVOR_JSON_FIELDS(ZelvordLogOptions) {
        v("commonLogLevel", s.commonLogLevel);
        v("keepLogDays", s.keepLogDays);
        v("noConsoleLogForCli", s.noConsoleLogForCli);
    }
    ZELVOR_MAP_CODEC(ZelvordLogOptions)
};
