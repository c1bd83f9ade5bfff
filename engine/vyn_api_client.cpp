/*
 * Turns API calls into requests on a running instance's pipe and waits for the matching answers.
 * The extern "C" functions pick a request type and go through send_only, query or node_answer,
 * which differ in what they do with the answer. Each of these holds the instance's slot lock
 * around exchange, because request and answer share one pair of pipes and a second caller could
 * otherwise read the wrong answer. The status in the answer becomes the result of the call.
 */
#include "vyn_api_client.h"

#include <json-c/json.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vyn_command_pipe.h"
#include "vyn_conf.h"
#include "vyn_engine.h"
#include "vyn_instance.h"
#include "vyn_time.h"

namespace {

// One lock per instance, so a slow answer from one does not hold up calls to another. Too short a
// list of initialisers would compile without complaint, so it has to grow with VYN_MAX_INSTANCES.
pthread_mutex_t slot_locks[VYN_MAX_INSTANCES] = {
#define L PTHREAD_MUTEX_INITIALIZER
    L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,
#undef L
};

// The last requestor code handed out: codes only grow, so two traces started within one
// second never share one.
uint64_t last_code = 0;

// Keeps the slot locked until the end of the scope, past the freeing of the reply. An index out of
// range locks nothing and unlocks nothing, so the pair stays balanced and exchange can refuse the
// index.
class SlotLock {
  public:
    explicit SlotLock(uint64_t index) : m_index(index) { vyn_api_slot_lock(index); }
    ~SlotLock() { vyn_api_slot_unlock(m_index); }
    SlotLock(const SlotLock &) = delete;
    SlotLock &operator=(const SlotLock &) = delete;

  private:
    uint64_t m_index;
};

// One exchange: the request (with a message when json is not null), then the answer of type
// request + 1. The answer's status, -1 on a pipe failure, VYN_API_NOT_RUNNING without an
// instance. reply gets the unpacked answer (free it) when the result is not a pipe failure.
int32_t exchange(uint64_t index, int32_t type, const char *json, vyn_apimessage *reply) {
    // Cleared before anything can fail, so callers may free the reply whatever the result.
    memset(reply, 0, sizeof *reply);
    if (index >= VYN_MAX_INSTANCES || vyn_instance_state(index) != VYN_INSTANCE_RUNNING) {
        return VYN_API_NOT_RUNNING;
    }
    const vyn_instance &slot = vyn_instances[index];
    uint8_t *buf = nullptr;
    size_t size = VYN_API_HEADER_SIZE;
    vyn_apimessage msg{};
    if (json != nullptr) {
        msg.type = type;
        // The message only borrows the caller's text for packing, so it must not go to
        // vyn_apimessage_free.
        msg.json = const_cast<char *>(json);
        size += vyn_apimessage_packed_size(&msg);
    }
    buf = static_cast<uint8_t *>(malloc(size));
    if (buf == nullptr) return -1;
    // The size in the header counts the body alone: a request without JSON is a bare header with
    // size 0.
    const vyn_apihdr hdr{type, static_cast<int32_t>(size - VYN_API_HEADER_SIZE)};
    pack_apihdr(&hdr, buf);
    if (json != nullptr) pack_apimessage(&msg, buf + VYN_API_HEADER_SIZE);
    const bool written = vyn_api_write_all(slot.api_pipefd[1], buf, size);
    free(buf);
    if (!written) {
        printf("[ERROR] IPC write failed ");
        fflush(stdout);
        return -1;
    }
    for (;;) {
        uint8_t raw[VYN_API_HEADER_SIZE];
        if (readPayload(sizeof raw, raw, slot.reply_pipefd[0]) !=
            static_cast<ssize_t>(sizeof raw)) {
            return -1;
        }
        vyn_apihdr answer;
        unpack_apihdr(raw, &answer);
        // The size comes off the pipe, so it is checked before it is used for an allocation.
        if (answer.size < 0 || static_cast<size_t>(answer.size) > VYN_API_MESSAGE_MAX) return -1;
        vyn_apimessage got{};
        if (answer.size > 0) {
            auto *body = static_cast<uint8_t *>(malloc(static_cast<size_t>(answer.size)));
            if (body == nullptr) return -1;
            // Two failures are kept apart: after a short read the stream has lost its place and
            // the exchange ends, while a body read in full leaves the pipe at the next header even
            // if it does not unpack.
            const bool whole = readPayload(static_cast<size_t>(answer.size), body,
                                           slot.reply_pipefd[0]) == answer.size;
            const bool ok =
                whole && unpack_apimessage(body, static_cast<size_t>(answer.size), &got) == 0;
            free(body);
            if (!whole) return -1;
            if (!ok) memset(&got, 0, sizeof got);
        }
        // Answers are matched by type alone. One that belongs to another request is freed and the
        // next header is read; its body has already been consumed, so the stream stays in step.
        if (answer.type != type + 1) {
            vyn_apimessage_free(&got);
            continue;
        }
        *reply = got;
        // The copy above handed the unpacked buffers to reply, so got must not be freed here.
        return got.status;
    }
}

int32_t send_only(uint64_t index, int32_t type, const char *json) {
    // Null is refused here because exchange would take it for a request without a message.
    if (json == nullptr) return -1;
    SlotLock lock(index);
    vyn_apimessage reply;
    const int32_t r = exchange(index, type, json, &reply);
    vyn_apimessage_free(&reply);
    return r;
}

// The status text into out (terminated, cut to len) when there is one.
void copy_text(const vyn_apimessage &reply, void *out, size_t len) {
    if (out == nullptr || len == 0 || reply.text[0] == '\0') return;
    snprintf(static_cast<char *>(out), len, "%s", reply.text);
}

// The answer's JSON into out when it fits with its zero: 0; -1 after the buffer line when not.
int32_t copy_json(const vyn_apimessage &reply, void *out, size_t len) {
    const char *text = reply.json != nullptr ? reply.json : "{}";
    // Counts the terminating zero: a text of 7 characters needs a len of 8. When it does not fit,
    // out is left as it was rather than given half a JSON text.
    const size_t need = strlen(text) + 1;
    if (need > len) {
        printf("[ERROR] Insufficent buffer provided %ld Needs %d \n", static_cast<long>(len),
               static_cast<int>(need + 1));
        fflush(stdout);
        return -1;
    }
    memcpy(out, text, need);
    return 0;
}

// A request whose JSON answer is copied into the caller's buffer of len bytes.
int32_t query(uint64_t index, int32_t type, const char *json, void *out, size_t len) {
    SlotLock lock(index);
    vyn_apimessage reply;
    int32_t r = exchange(index, type, json, &reply);
    if (r == 0 && out != nullptr) {
        // The result of the copy replaces the status, so a request that succeeded still returns -1
        // when the buffer is too small.
        r = copy_json(reply, out, len);
    } else if (r != 0 && r != VYN_API_NOT_RUNNING) {
        // Puts the engine's error text where the JSON would have gone. After a pipe failure the
        // reply is still cleared, its text is empty and out stays unchanged.
        copy_text(reply, out, len);
    }
    vyn_apimessage_free(&reply);
    return r;
}

// Statistics and route status: the whole answer, whatever the status.
int32_t node_answer(uint64_t index, int32_t type, const char *json, void *out) {
    if (json == nullptr) return -1;
    SlotLock lock(index);
    vyn_apimessage reply;
    const int32_t r = exchange(index, type, json, &reply);
    // The JSON is passed on even with an error status. A pipe failure leaves no JSON in the reply,
    // so out then receives {}; only a missing instance leaves it untouched.
    if (out != nullptr && r != VYN_API_NOT_RUNNING) {
        const char *text = reply.json != nullptr ? reply.json : "{}";
        memcpy(out, text, strlen(text) + 1);
    }
    vyn_apimessage_free(&reply);
    return r;
}

}  // namespace

// The lock is not recursive: a thread that holds a slot must not call the request functions below
// for the same index, as they take it again.
void vyn_api_slot_lock(uint64_t index) {
    if (index < VYN_MAX_INSTANCES) pthread_mutex_lock(&slot_locks[index]);
}

void vyn_api_slot_unlock(uint64_t index) {
    if (index < VYN_MAX_INSTANCES) pthread_mutex_unlock(&slot_locks[index]);
}

extern "C" {

int32_t update_route_conf(char *json, uint64_t index) {
    return send_only(index, VYN_API_UPDATE_ROUTE_CONF, json);
}

int32_t update_index_conf(char *json, uint64_t index) {
    return send_only(index, VYN_API_UPDATE_INDEX_CONF, json);
}

int32_t update_log_conf(char *json, uint64_t index) {
    return send_only(index, VYN_API_UPDATE_LOG_CONF, json);
}

int32_t add_std_forward_node(char *json, uint64_t index) {
    return send_only(index, VYN_API_ADD_STD_FORWARD_NODE, json);
}

int32_t del_std_forward_node(char *json, uint64_t index) {
    return send_only(index, VYN_API_DEL_STD_FORWARD_NODE, json);
}

int32_t update_std_forward_node(char *json, uint64_t index) {
    return send_only(index, VYN_API_UPDATE_STD_FORWARD_NODE, json);
}

int32_t get_node_stats(char *json, void *out, uint64_t index) {
    return node_answer(index, VYN_API_GET_NODE_STATS, json, out);
}

int32_t get_route_status(char *json, void *out, uint64_t index) {
    return node_answer(index, VYN_API_GET_ROUTE_STATUS, json, out);
}

int32_t update_subnet_conf(char *json, uint64_t index) {
    return send_only(index, VYN_API_UPDATE_SUBNET_CONF, json);
}

int32_t update_websocket_forward_node(char *json, uint64_t index) {
    return send_only(index, VYN_API_UPDATE_WEBSOCKET_FORWARD_NODE, json);
}

int32_t update_mds_server_config(char *json, uint64_t index) {
    return send_only(index, VYN_API_UPDATE_MDS_CONF, json);
}

int32_t send_trace_node_request(const char *json, uint64_t *code, uint64_t index) {
    if (code != nullptr) *code = 0;
    if (json == nullptr) return -1;
    json_object *root = vyn_json_parse_text(json);
    // The code is added as a member below, so valid JSON of another kind, such as an array, is
    // released and refused.
    if (root == nullptr || !json_object_is_type(root, json_type_object)) {
        if (root != nullptr) json_object_put(root);
        return -1;
    }
    const uint64_t now = vyn_timestamp_sec();
    uint64_t last = __atomic_load_n(&last_code, __ATOMIC_RELAXED), next;
    do {
        // With last_code at 1000, two calls in second 1000 get 1001 and 1002, and a call in second
        // 1005 gets 1005. The counter is shared by all instances while slot locks are not, so it
        // is advanced atomically; a failed exchange reloads last and the loop tries again. Relaxed
        // order is enough, since no other data depends on it.
        next = now > last ? now : last + 1;
    } while (!__atomic_compare_exchange_n(&last_code, &last, next, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    // Replaces a code the caller may have put in, and root takes over the new value.
    json_object_object_add(root, "requestor-uniq-code", json_object_new_uint64(next));
    const int32_t r =
        send_only(index, VYN_API_SEND_TRACE_REQUEST, json_object_to_json_string(root));
    json_object_put(root);
    // The code is reported even after an error status or a pipe failure, because the request may
    // have been sent by then. It stays 0 when the JSON is refused or no instance runs.
    if (code != nullptr && r != VYN_API_NOT_RUNNING) *code = next;
    return r;
}

int32_t get_trace_node_data(char *json, void *out, size_t len, uint64_t index) {
    // Checked here because query accepts null, as the requests without a message below rely on.
    if (json == nullptr) return -1;
    return query(index, VYN_API_GET_TRACE_DATA, json, out, len);
}

int32_t get_json_config(void *out, size_t len, uint64_t index) {
    return query(index, VYN_API_GET_JSON_CONFIG, nullptr, out, len);
}

int32_t get_version_config(void *out, size_t len, uint64_t index) {
    return query(index, VYN_API_GET_VERSION_CONFIG, nullptr, out, len);
}

// The length arrives as JSON text like the other answers, not as a binary number, so out needs
// room for the text and its zero.
int32_t get_json_config_length(void *out, size_t len, uint64_t index) {
    return query(index, VYN_API_GET_JSON_CONFIG_LENGTH, nullptr, out, len);
}

int32_t update_ip_filter_conf(char *json, uint64_t index) {
    return send_only(index, VYN_API_UPDATE_IP_FILTER_CONF, json);
}

int32_t get_ip_filter_log(char *json, void *out, size_t len, uint64_t index) {
    if (json == nullptr) return -1;
    return query(index, VYN_API_GET_IP_FILTER_LOG, json, out, len);
}

int32_t get_node_info(char *json, void *out, size_t len, uint64_t index) {
    if (json == nullptr) return -1;
    return query(index, VYN_API_GET_NODE_INFO, json, out, len);
}

int32_t get_route_info(char *json, void *out, size_t len, uint64_t index) {
    if (json == nullptr) return -1;
    return query(index, VYN_API_GET_ROUTE_INFO, json, out, len);
}

// The first argument is ignored and may be null; the request goes out without a message.
int32_t get_node_info_length(const char *, void *out, size_t len, uint64_t index) {
    return query(index, VYN_API_GET_NODE_INFO_LENGTH, nullptr, out, len);
}

int32_t get_route_info_length(const char *, void *out, size_t len, uint64_t index) {
    return query(index, VYN_API_GET_ROUTE_INFO_LENGTH, nullptr, out, len);
}

}  // extern "C"
