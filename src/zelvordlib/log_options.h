// Log settings: an engine instance's (NetworkLogOptions), the daemon's own (ZelvordLogOptions)
// and the pair the cloud sends per network (LogOptions).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvor {

// Engine log settings; levels are on the engine's scale. The local configuration file's
// override record carries the marker kLogUdpTypeFromConf in logUDPType, and -1 in every
// integer the file did not give.
struct NetworkLogOptions {
    static constexpr const char *kLogUdpTypeFromConf = "DataFromConf";

    std::string logUDPType = "text";
    std::string logUDPAddressV4;
    std::string logUDPAddressV6;
    int32_t udpLogLevel = 5;
    int32_t consoleLogLevel = 5;
    int32_t fileLogLevel = 5;
    int32_t nodeLogLevel = 1;
    int32_t pfLogLevel = 1;
    int32_t coreLogLevel = 3;
    int32_t mainLogLevel = 1;
    int32_t indexLogLevel = 1;
    int32_t indexWorkerLogLevel = 1;
    int32_t apiLogLevel = 3;
    int32_t nodeDetectLogLevel = 1;
    int32_t indexServiceLogLevel = 1;
    int32_t wsClientLogLevel = 1;
    int32_t wsServerLogLevel = 1;
    int32_t mdsClientLogLevel = 3;
    int32_t pktTracerLogLevel = 3;
    int32_t noiseLogLevel = 1;
    int32_t discoverInLanLogLevel = 2;
    int32_t logNumDays = 30;
};

// The daemon's own log settings; each *Given flag records that its key was present in JSON
// read into the record, and only given keys are written back.
struct ZelvordLogOptions {
    ZelvordLogOptions();

    int32_t commonLogLevel;  // setting level of the daemon log
    int32_t keepLogDays = 10;
    bool noConsoleLogForCli = true;
    bool commonLogLevelGiven = false;
    bool keepLogDaysGiven = false;
    bool noConsoleLogForCliGiven = false;
};

struct LogOptions {
    NetworkLogOptions networkLogOptions;
    ZelvordLogOptions zelvordLogOptions;
};

// The JSON form of engine log settings, with the computed "discoverInLanWorker": "off" when
// the run has a fixed local node id, else "on".
nlohmann::json NetworkLogOptionsJson(const NetworkLogOptions &r, const std::string &localNodeId);
// The JSON form for the run's own fixed local node id (records that hold log options are
// written through this).
void to_json(nlohmann::json &j, const NetworkLogOptions &r);
// Reads over the current values: a missing or mistyped key leaves its field as it was.
void from_json(const nlohmann::json &j, NetworkLogOptions &r);
void to_json(nlohmann::json &j, const ZelvordLogOptions &r);
void from_json(const nlohmann::json &j, ZelvordLogOptions &r);
void to_json(nlohmann::json &j, const LogOptions &r);
void from_json(const nlohmann::json &j, LogOptions &r);

}  // namespace zelvor
