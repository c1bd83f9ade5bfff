/*
 * Converts the log settings records to and from JSON. One table pairs each integer key with its
 * field, so reading and writing the engine record share one key list. Reading lays the JSON over
 * what the record already holds, so several sources can be read in turn, the last one winning. The
 * daemon's record also remembers which keys it met and writes back only those.
 */
#include "log_options.h"

#include <utility>

#include "json_util.h"
#include "local_node_id.h"
#include "log.h"

namespace zelvor {

namespace {

// The 18 levels and the number of log days: the record's integers, in declaration order.
const std::pair<const char *, int32_t NetworkLogOptions::*> kIntegers[] = {
    {"udpLogLevel", &NetworkLogOptions::udpLogLevel},
    {"consoleLogLevel", &NetworkLogOptions::consoleLogLevel},
    {"fileLogLevel", &NetworkLogOptions::fileLogLevel},
    {"nodeLogLevel", &NetworkLogOptions::nodeLogLevel},
    {"pfLogLevel", &NetworkLogOptions::pfLogLevel},
    {"coreLogLevel", &NetworkLogOptions::coreLogLevel},
    {"mainLogLevel", &NetworkLogOptions::mainLogLevel},
    {"indexLogLevel", &NetworkLogOptions::indexLogLevel},
    {"indexWorkerLogLevel", &NetworkLogOptions::indexWorkerLogLevel},
    {"apiLogLevel", &NetworkLogOptions::apiLogLevel},
    {"nodeDetectLogLevel", &NetworkLogOptions::nodeDetectLogLevel},
    {"indexServiceLogLevel", &NetworkLogOptions::indexServiceLogLevel},
    {"wsClientLogLevel", &NetworkLogOptions::wsClientLogLevel},
    {"wsServerLogLevel", &NetworkLogOptions::wsServerLogLevel},
    {"mdsClientLogLevel", &NetworkLogOptions::mdsClientLogLevel},
    {"pktTracerLogLevel", &NetworkLogOptions::pktTracerLogLevel},
    {"noiseLogLevel", &NetworkLogOptions::noiseLogLevel},
    {"discoverInLanLogLevel", &NetworkLogOptions::discoverInLanLogLevel},
    {"logNumDays", &NetworkLogOptions::logNumDays},
};

}  // namespace

ZelvordLogOptions::ZelvordLogOptions() : commonLogLevel(GetDefaultLogLevel()) {}

json NetworkLogOptionsJson(const NetworkLogOptions &r, const std::string &localNodeId) {
    json j = json{{"logUDPType", r.logUDPType},
                  {"logUDPAddressV4", r.logUDPAddressV4},
                  {"logUDPAddressV6", r.logUDPAddressV6}};
    // The member pointer picks the field, so a further integer setting needs only its field and a
    // row in the table to be both read and written.
    for (const auto &[key, field] : kIntegers) j[key] = r.*field;
    // The same answer the engine start configuration gives for LAN discovery without a network.
    j["discoverInLanWorker"] = localNodeId.empty() ? "on" : "off";
    return j;
}

void to_json(json &j, const NetworkLogOptions &r) {
    j = NetworkLogOptionsJson(r, FixedLocalNodeId());
}

void from_json(const json &j, NetworkLogOptions &r) {
    r.logUDPType = GetStr(j, "logUDPType", r.logUDPType);
    r.logUDPAddressV4 = GetStr(j, "logUDPAddressV4", r.logUDPAddressV4);
    r.logUDPAddressV6 = GetStr(j, "logUDPAddressV6", r.logUDPAddressV6);
    for (const auto &[key, field] : kIntegers) r.*field = GetInt(j, key, r.*field);
}

void to_json(json &j, const ZelvordLogOptions &r) {
    // Starts as null, which the first [] assignment turns into an object; with no key given the
    // result stays null, not {}.
    j = json();
    if (r.commonLogLevelGiven) j["commonLogLevel"] = r.commonLogLevel;
    if (r.keepLogDaysGiven) j["keepLogDays"] = r.keepLogDays;
    if (r.noConsoleLogForCliGiven) j["noConsoleLogForCli"] = r.noConsoleLogForCli;
}

// Presence alone sets a flag, even for a mistyped value: {"keepLogDays": "x"} read into a new
// record keeps 10 and is written back as 10. Flags are not cleared here, so a second read adds to
// the first.
void from_json(const json &j, ZelvordLogOptions &r) {
    const bool object = j.is_object();
    r.commonLogLevel = GetInt(j, "commonLogLevel", r.commonLogLevel);
    if (object && j.contains("commonLogLevel")) r.commonLogLevelGiven = true;
    r.keepLogDays = GetInt(j, "keepLogDays", r.keepLogDays);
    if (object && j.contains("keepLogDays")) r.keepLogDaysGiven = true;
    r.noConsoleLogForCli = GetBool(j, "noConsoleLogForCli", r.noConsoleLogForCli);
    if (object && j.contains("noConsoleLogForCli")) r.noConsoleLogForCliGiven = true;
}

void to_json(json &j, const LogOptions &r) {
    j = json{{"networkLogOptions", r.networkLogOptions},
             {"zelvordLogOptions", r.zelvordLogOptions}};
}

void from_json(const json &j, LogOptions &r) {
    // Called directly, since get<>() would start from a new record and lose the values already in
    // r.
    from_json(GetJson(j, "networkLogOptions"), r.networkLogOptions);
    from_json(GetJson(j, "zelvordLogOptions"), r.zelvordLogOptions);
}

}  // namespace zelvor
