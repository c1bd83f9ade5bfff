// The command thread of an instance: serves the slot's command pipe until the stop request.
#include <json-c/json.h>
#include <pthread.h>

#include <cstdlib>

#include "vyn_command_pipe.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_instance.h"
#include "vyn_json.h"
#include "vyn_log.h"

// Takes requests off a slot's command pipe one at a time and answers them on its reply pipe. A
// fixed-size header gives the type and length; the loop then consumes exactly the message bytes
// that belong to it, so that the next read starts on a header. Replies carry the request type plus
// one. A short read ends the thread, since the position in the stream is then lost, and a stop
// request ends it after tearing the core down. The two log macros expand to core->log, so they
// work only where a live local named core exists.
#define API_LOG(level, ...) \
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_API, (level), __VA_ARGS__)
#define API_ERR(...) VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_API, 1, __VA_ARGS__)

namespace {

// The result is used as a printf format with the node id as its single argument, so a new case
// needs exactly one %llu and no other conversion.
const char *request_line(int32_t type) {
    switch (type) {
        case VYN_API_STOP:
            return "Stop for node id %llu\n";
        case VYN_API_UPDATE_ROUTE_CONF:
            return "Update Route for node id %llu\n";
        case VYN_API_UPDATE_INDEX_CONF:
            return "Update Index  for node id %llu\n";
        case VYN_API_UPDATE_LOG_CONF:
            return "Update Log node id %llu\n";
        case VYN_API_ADD_STD_FORWARD_NODE:
            return "Add Forward Node for node id %llu\n";
        case VYN_API_DEL_STD_FORWARD_NODE:
            return "DEL Forward Node for node id %llu\n";
        case VYN_API_UPDATE_STD_FORWARD_NODE:
        case VYN_API_UPDATE_WEBSOCKET_FORWARD_NODE:
            return "UPDATE Fwd Node for node id %llu\n";
        case VYN_API_GET_NODE_STATS:
            return "Get Node Stats node id %llu\n";
        case VYN_API_GET_ROUTE_STATUS:
            return "Route Status vynid %llu\n";
        case VYN_API_UPDATE_SUBNET_CONF:
            return "UPDATE subnet conf node id %llu\n";
        case VYN_API_UPDATE_MDS_CONF:
            return "UPDATE mds conf for node id %llu\n";
        case VYN_API_SEND_TRACE_REQUEST:
            return "SEND TRACE node id %llu\n";
        case VYN_API_GET_TRACE_DATA:
            return "GET TRACE RESPONSE node id %llu\n";
        case VYN_API_GET_JSON_CONFIG:
            return "GET JSON CONF vyn node id:%llu\n";
        case VYN_API_GET_VERSION_CONFIG:
            return "GET JSON CONF VERSION vyn node id:%llu\n";
        case VYN_API_GET_JSON_CONFIG_LENGTH:
            return "GET JSON CONF LEN vyn node id:%llu\n";
        case VYN_API_UPDATE_IP_FILTER_CONF:
            return "UPDATE IP_FILTER config node id %llu\n";
        case VYN_API_GET_IP_FILTER_LOG:
            return "GET IP FILTER LOG node id %llu\n";
        case VYN_API_GET_NODE_INFO:
            return "GET JSON NODE INFO vyn node id:%llu\n";
        case VYN_API_GET_ROUTE_INFO:
            return "GET JSON ROUTE INFO vyn node id:%llu\n";
        case VYN_API_GET_NODE_INFO_LENGTH:
            return "GET JSON NODE INFO LEN vyn node id:%llu\n";
        case VYN_API_GET_ROUTE_INFO_LENGTH:
            return "GET JSON ROUTE INFO LEN vyn node id:%llu\n";
        default:
            return "%llu\n";
    }
}

// Reads and drops the message bytes of a header that gets no reply, so that the next header
// is read from its start.
bool drain(int fd, int32_t size) {
    // Larger messages go through this buffer in pieces: 10000 bytes are read as 4096, 4096 and
    // 1808.
    uint8_t buf[4096];
    // A negative size counts as zero, so nothing is read and the call succeeds.
    auto left = static_cast<size_t>(size < 0 ? 0 : size);
    while (left > 0) {
        const size_t n = left < sizeof buf ? left : sizeof buf;
        // After a short read the start of the next header is unknown; the callers end the thread
        // on false.
        if (readPayload(n, buf, fd) != static_cast<ssize_t>(n)) return false;
        left -= n;
    }
    return true;
}

// The stop request: the primary loop is told to leave, the core stops its workers and wakes
// the loop, and once the instance thread has joined the loop the core is released.
void stop_instance(vyn_api_thread_arg *arg) {
    vyn_core *core = arg->core;
    vyn_core_request_stop(core);
    vyn_core_wake_primary_loop(core);
    vyn_core_stop(core);
    // The index is still read from arg here, so the caller may free arg only after this function
    // has returned.
    pthread_join(vyn_instances[arg->index].thread, nullptr);
    vyn_core_release(core);
}

}  // namespace

// Thread entry. p must come from malloc, because the stop branch hands it to free.
void *thread_api_command(void *p) {
    auto *arg = static_cast<vyn_api_thread_arg *>(p);
    vyn_core *core = arg->core;
    const vyn_instance &slot = vyn_instances[arg->index];
    // Requests come in at the read end of one pipe and replies leave at the write end of the
    // other.
    const int in = slot.api_pipefd[0], out = slot.reply_pipefd[1];
    const auto node_id = static_cast<unsigned long long>(core->conf->node_id);
    API_LOG(3, "Thread api_pipefd[0] = %d, api_pipefd[1] = %d\n", slot.api_pipefd[0],
            slot.api_pipefd[1]);
    for (;;) {
        uint8_t raw[VYN_API_HEADER_SIZE];
        if (readPayload(sizeof raw, raw, in) != static_cast<ssize_t>(sizeof raw)) return nullptr;
        vyn_apihdr hdr;
        unpack_apihdr(raw, &hdr);
        API_LOG(3, "Message Event is  %d\n", hdr.type);
        // An unknown type is logged and its message skipped, but no reply goes out.
        if (!vyn_api_request_known(hdr.type)) {
            API_ERR("Unknown Message Event is  %d\n", hdr.type);
            if (!drain(in, hdr.size)) return nullptr;
            continue;
        }
        // A header whose size contradicts its type is dropped without a reply. A missing message
        // leaves nothing to skip, while an unexpected one has to be drained first.
        const bool has_message = vyn_api_request_has_message(hdr.type);
        if (has_message && hdr.size == 0) continue;
        if (!has_message && hdr.size != 0) {
            if (!drain(in, hdr.size)) return nullptr;
            continue;
        }
        API_LOG(3, request_line(hdr.type), node_id);

        if (hdr.type == VYN_API_STOP) {
            // A copy: the slot's descriptors stay, but the core and the argument go now.
            const int reply = out;
            // This releases the core, so API_LOG and API_ERR must not be used from here on.
            stop_instance(arg);
            free(arg);
            // Sent last, so that whoever waits for this reply knows the teardown is complete.
            sendApiResponse(reply, VYN_API_STOP + 1, 0, "", "{}");
            return nullptr;
        }

        // Zeroed, so that the log lines and vyn_apimessage_free below see defined members even
        // when nothing was unpacked.
        vyn_apimessage msg{};
        bool readable = true;
        if (has_message) {
            // A size outside the limits is not allocated for. The bytes are drained and readable
            // becomes false, which leads to the error reply below for the types whose JSON is
            // checked.
            if (hdr.size < 0 || static_cast<size_t>(hdr.size) > VYN_API_MESSAGE_MAX) {
                if (!drain(in, hdr.size)) return nullptr;
                readable = false;
            } else {
                auto *buf = static_cast<uint8_t *>(malloc(static_cast<size_t>(hdr.size)));
                if (buf == nullptr) {
                    if (!drain(in, hdr.size)) return nullptr;
                    readable = false;
                } else {
                    if (readPayload(static_cast<size_t>(hdr.size), buf, in) != hdr.size) {
                        free(buf);
                        return nullptr;
                    }
                    // msg is used after buf is freed, so this relies on msg holding no pointer
                    // into buf.
                    readable = unpack_apimessage(buf, static_cast<size_t>(hdr.size), &msg) == 0;
                    free(buf);
                }
            }
            API_LOG(3, "Payload size is  %d\n", hdr.size);
            API_LOG(3, "msg.mtype:%d, json_len:%d\n", msg.type, msg.json_len);
        }
        // The text is parsed just to check it, and the tree is released at once. The two info
        // requests skip this check.
        if (has_message && hdr.type != VYN_API_GET_NODE_INFO &&
            hdr.type != VYN_API_GET_ROUTE_INFO) {
            json_object *request = readable ? vyn_json_parse_text(msg.json) : nullptr;
            if (request == nullptr) {
                API_ERR("Invalid JSON string\n");
                sendApiResponse(out, hdr.type + 1, -1, "Invalid JSON string", "{}");
                vyn_apimessage_free(&msg);
                continue;
            }
            json_object_put(request);
        }
        // Requests other than stop are served by later versions of the command set.
        sendApiResponse(out, hdr.type + 1, -1, "not available", "{}");
        vyn_apimessage_free(&msg);
    }
}
