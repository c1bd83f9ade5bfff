// Fuzz target of the command thread's request handling: the JSON texts the daemon sends for
// hot updates and queries, read and applied to a core (local node 1, peers 2 to 4) that lives
// for the whole run. The first byte picks the request type; the rest is the request's text.
// Replies go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core_fixture.h"
#include "vyn_api_command.h"
#include "vyn_command_pipe.h"

namespace {

constexpr int32_t kTypes[] = {
    VYN_API_UPDATE_ROUTE_CONF,     VYN_API_UPDATE_INDEX_CONF,
    VYN_API_UPDATE_LOG_CONF,       VYN_API_ADD_STD_FORWARD_NODE,
    VYN_API_DEL_STD_FORWARD_NODE,  VYN_API_UPDATE_STD_FORWARD_NODE,
    VYN_API_GET_NODE_STATS,        VYN_API_GET_ROUTE_STATUS,
    VYN_API_UPDATE_SUBNET_CONF,    VYN_API_UPDATE_WEBSOCKET_FORWARD_NODE,
    VYN_API_UPDATE_MDS_CONF,       VYN_API_SEND_TRACE_REQUEST,
    VYN_API_GET_TRACE_DATA,        VYN_API_GET_JSON_CONFIG,
    VYN_API_GET_VERSION_CONFIG,    VYN_API_GET_JSON_CONFIG_LENGTH,
    VYN_API_UPDATE_IP_FILTER_CONF, VYN_API_GET_IP_FILTER_LOG,
    VYN_API_GET_NODE_INFO,         VYN_API_GET_ROUTE_INFO,
    VYN_API_GET_NODE_INFO_LENGTH,  VYN_API_GET_ROUTE_INFO_LENGTH,
};

struct Harness {
    vyn_core *core = nullptr;
    int sink = -1;

    Harness() {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.pkt_tracer_worker = 1;
        conf.pf_filter = 1;
        fixture::Options opt;
        for (uint64_t i = 1; i <= 4; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            opt.nodes.push_back(p);
        }
        core = fixture::create(conf, opt);
        if (core == nullptr) abort();
        core->kept_json = vyn_json_parse_text("{\"node-conf\": {}, \"conf-version\": {}}");
        sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    // The core's folder (its control-block map) goes with it, also when only the seeds ran.
    ~Harness() {
        if (sink >= 0) close(sink);
        fixture::destroy(core);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Harness h;
    if (size < 1) return 0;
    const int32_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    // A log update may name a UDP log target; the fuzzer's lines stay in the process.
    if (type == VYN_API_UPDATE_LOG_CONF && text.find("udp") != std::string::npos) return 0;
    vyn_apimessage msg{};
    msg.type = type;
    msg.json = text.data();
    msg.json_len = static_cast<int32_t>(text.size() + 1);
    vyn_api_serve(h.core, type, &msg, h.sink);
    return 0;
}
