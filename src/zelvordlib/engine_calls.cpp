/*
 * Keeps two tables of engine function pointers, one for instance control and keys, one for the
 * commands to a running instance. Both are guarded by one mutex and handed out as copies, so the
 * engine functions run outside the lock and a caller keeps its copy after a replacement.
 */
#include "engine_calls.h"

#include <mutex>

#include "vyn_engine.h"

namespace zelvor {

namespace {

std::mutex calls_mutex;
EngineCalls calls = RealEngineCalls();
EngineCommands commands = RealEngineCommands();

// The header repeats these two engine values as its own constants; the build stops here if they
// drift apart.
static_assert(kEngineNotRunning == VYN_API_NOT_RUNNING, "the engine's not-running status");
static_assert(kEngineAnswerBuffer == VYN_API_ANSWER_BUFFER, "the engine's answer buffer");

}  // namespace

EngineCalls RealEngineCalls() {
    // Filled by position: the order must follow the struct, and swapping make_keys with
    // make_keys_noise would still compile.
    return EngineCalls{start_vyn, stop_vyn,        check_interface_status,
                       make_keys, make_keys_noise, make_keys_pqc_ds};
}

EngineCalls GetEngineCalls() {
    std::lock_guard<std::mutex> guard(calls_mutex);
    return calls;
}

void SetEngineCalls(const EngineCalls &replacement) {
    std::lock_guard<std::mutex> guard(calls_mutex);
    calls = replacement;
}

EngineCommands RealEngineCommands() {
    return EngineCommands{update_route_conf,       update_index_conf,    update_log_conf,
                          update_std_forward_node, update_subnet_conf,   update_mds_server_config,
                          update_ip_filter_conf,   get_node_info_length, get_node_info,
                          get_route_info_length,   get_route_info,       send_trace_node_request,
                          get_trace_node_data,     get_node_stats,       get_json_config_length,
                          get_json_config,         get_version_config};
}

EngineCommands GetEngineCommands() {
    std::lock_guard<std::mutex> guard(calls_mutex);
    return commands;
}

void SetEngineCommands(const EngineCommands &replacement) {
    std::lock_guard<std::mutex> guard(calls_mutex);
    commands = replacement;
}

}  // namespace zelvor
