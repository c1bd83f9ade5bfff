// start_vyn and stop_vyn: the daemon's way to start and stop an engine instance.
#include "vyn_engine.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vyn_api_client.h"
#include "vyn_command_pipe.h"
#include "vyn_conf.h"
#include "vyn_conf_file.h"
#include "vyn_instance.h"
#include "vyn_signals.h"

namespace {

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    fflush(stdout);
}

// What a core start may take beyond its interface scripts.
constexpr uint32_t kCoreStartMs = 30000;

// The port an instance binds first: that of its "listen" text (a plain number, the number
// after the first ':' of address:port, or the number after the last ':' inside
// [address:port]), the default port without one; -1 when the text holds no port.
int32_t listen_port_of(const char *text) {
    if (text == nullptr) return VYN_CONF_DEFAULT_PORT;
    const char *digits = text;
    if (check_listen_string(text) == VYN_LISTEN_IPV6) {
        const char *end = strchr(text, ']');
        const char *colon = nullptr;
        for (const char *p = text; *p != '\0' && p != end; ++p) {
            if (*p == ':') colon = p;
        }
        if (colon == nullptr) return -1;
        digits = colon + 1;
    } else if (check_listen_string(text) == VYN_LISTEN_IPV4) {
        digits = strchr(text, ':') + 1;
    }
    char *end = nullptr;
    const long port = strtol(digits, &end, 10);
    if (end == digits || port < 0 || port > 65535) return -1;
    return static_cast<int32_t>(port);
}

const char *node_conf_text(json_object *root, const char *key) {
    json_object *node = nullptr, *value = nullptr;
    if (!json_object_object_get_ex(root, "node-conf", &node) ||
        !json_object_object_get_ex(node, key, &value))
        return nullptr;
    return json_object_get_string(value);
}

void free_slot(vyn_instance &slot) {
    __atomic_store_n(&slot.state, VYN_INSTANCE_STOPPING, __ATOMIC_RELEASE);
    for (int32_t *fd :
         {&slot.api_pipefd[0], &slot.api_pipefd[1], &slot.reply_pipefd[0], &slot.reply_pipefd[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    __atomic_store_n(&slot.node_id, UINT64_MAX, __ATOMIC_RELEASE);
    slot.listen_port = -1;
    slot.bound_ports[0] = slot.bound_ports[1] = 0;
    memset(slot.if_name, 0, sizeof slot.if_name);
    __atomic_store_n(&slot.state, VYN_INSTANCE_FREE, __ATOMIC_RELEASE);
}

// The checks of a start against the running instances; false after the message.
bool collides(uint64_t node_id, int32_t port, const char *ifname, bool check_name) {
    for (const vyn_instance &slot : vyn_instances) {
        if (__atomic_load_n(&slot.state, __ATOMIC_ACQUIRE) != VYN_INSTANCE_RUNNING) continue;
        if (slot.node_id == node_id) {
            say("[ERROR] Current node is already in use %llu\n",
                static_cast<unsigned long long>(node_id));
            return true;
        }
        // Port 0 lets the system choose: no two such instances share a port.
        if (port > 0 && (slot.listen_port == port || slot.bound_ports[0] == port ||
                         slot.bound_ports[1] == port)) {
            say("[ERROR] Port is already in use  %d\n", port);
            say("[ERROR] Port is used by %ld\n", static_cast<long>(slot.node_id));
            return true;
        }
        if (check_name && ifname != nullptr && strcmp(slot.if_name, ifname) == 0) {
            say("[ERROR] Tun interface name is already in use %s\n", ifname);
            return true;
        }
    }
    return false;
}

// Sends the stop request to a running slot, reads the replies up to the stop reply and joins
// the command thread (which has joined the instance's threads); false when the request
// cannot be written. Called under vyn_api_mutex.
bool stop_slot(vyn_instance &slot) {
    uint8_t raw[VYN_API_HEADER_SIZE];
    const vyn_apihdr stop{VYN_API_STOP, 0};
    pack_apihdr(&stop, raw);
    if (!vyn_api_write_all(slot.api_pipefd[1], raw, sizeof raw)) {
        say("[ERROR] IPC write failed ");
        return false;
    }
    for (;;) {
        if (readPayload(sizeof raw, raw, slot.reply_pipefd[0]) != static_cast<ssize_t>(sizeof raw))
            break;
        vyn_apihdr reply;
        unpack_apihdr(raw, &reply);
        if (reply.size < 0 || static_cast<size_t>(reply.size) > VYN_API_MESSAGE_MAX) break;
        if (reply.size > 0) {
            auto *buf = static_cast<uint8_t *>(malloc(static_cast<size_t>(reply.size)));
            if (buf == nullptr) break;
            const bool whole = readPayload(static_cast<size_t>(reply.size), buf,
                                           slot.reply_pipefd[0]) == reply.size;
            vyn_apimessage msg;
            if (whole && unpack_apimessage(buf, static_cast<size_t>(reply.size), &msg) == 0)
                vyn_apimessage_free(&msg);
            free(buf);
            if (!whole) break;
        }
        if (reply.type == VYN_API_STOP + 1) break;
    }
    pthread_join(slot.command_thread, nullptr);
    return true;
}

struct Unlock {
    ~Unlock() { pthread_mutex_unlock(&vyn_api_mutex); }
};

int32_t start_instance(const char *json, int64_t *out_index, int *cause) {
    vyn_install_signal_handlers();
    if (out_index) *out_index = -1;
    if (validate_json(json) != 0) {
        say("Invalid JSON format string....\n");
        return -1;
    }
    json_object *root = vyn_json_parse_text(json);
    if (root == nullptr) return -1;
    const uint32_t limit = 2 * vyn_conf_script_limit_ms(root) + kCoreStartMs;

    pthread_mutex_lock(&vyn_api_mutex);
    Unlock unlock;
    vyn_update_interface(root);

    const int32_t port = listen_port_of(node_conf_text(root, "listen"));
    const char *id_text = node_conf_text(root, "nodeid");
    const uint64_t node_id = id_text ? strtoull(id_text, nullptr, 10) : UINT64_MAX;
    const char *ifname = node_conf_text(root, "ifname");

    int32_t index = -1;
    for (int32_t i = 0; i < VYN_MAX_INSTANCES; ++i) {
        if (vyn_instance_state(i) == VYN_INSTANCE_FREE) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        say("Failed to create vyn index\n");
        vyn_conf_put_wiped(root);
        return -1;
    }
    json_object *node = nullptr;
    const bool has_node_conf = json_object_object_get_ex(root, "node-conf", &node);
    if (collides(node_id, port, ifname, !(has_node_conf && ifname == nullptr))) {
        vyn_conf_put_wiped(root);
        return -1;
    }
    char index_text[12];
    snprintf(index_text, sizeof index_text, "%d", index);
    json_object_object_add(root, "instance-index", json_object_new_string(index_text));

    vyn_instance &slot = vyn_instances[index];
    slot.api_pipefd[0] = slot.api_pipefd[1] = slot.reply_pipefd[0] = slot.reply_pipefd[1] = -1;
    if (pipe2(slot.api_pipefd, O_CLOEXEC) != 0 || pipe2(slot.reply_pipefd, O_CLOEXEC) != 0) {
        say("Failed to create pipe\n");
        free_slot(slot);
        vyn_conf_put_wiped(root);
        return -1;
    }
    __atomic_store_n(&slot.node_id, node_id, __ATOMIC_RELEASE);
    slot.listen_port = port;
    memset(slot.if_name, 0, sizeof slot.if_name);
    if (ifname) memcpy(slot.if_name, ifname, strnlen(ifname, VYN_IFNAME_SIZE - 1));

    auto *start = static_cast<vyn_instance_start_arg *>(malloc(sizeof(vyn_instance_start_arg)));
    // The serialised text stays in the object's buffer until the object goes: wiped with it.
    char *serialised =
        const_cast<char *>(json_object_to_json_string_ext(root, JSON_C_TO_STRING_SPACED));
    char *text = serialised != nullptr ? strdup(serialised) : nullptr;
    vyn_conf_wipe_text(serialised);
    vyn_conf_put_wiped(root);
    if (start == nullptr || text == nullptr) {
        free(start);
        vyn_conf_wipe_text(text);
        free(text);
        free_slot(slot);
        return -1;
    }
    start->text = text;
    start->index = index;
    vyn_instance_begin_start(index);
    if (pthread_create(&slot.thread, nullptr, start_vynmain, start) != 0) {
        vyn_conf_wipe_text(start->text);
        free(start->text);
        free(start);
        free_slot(slot);
        return -1;
    }
    // The instance reports whether it came up; a failed start frees its slot here, so the
    // caller never holds the index of an instance that does not run. The wait has a deadline
    // beyond what its scripts and a core start may take; past it the start is given up, and
    // an instance that still comes up is stopped before -1 is returned, so that no instance
    // runs that the caller believes failed.
    int32_t result = vyn_instance_wait_start(index, limit);
    if (result == 0) {
        say("[ERROR] Instance %d did not start within %u ms\n", index, limit);
        result = vyn_instance_wait_start(index);
        if (result == 1) {
            // It came up after all: stopped like stop_vyn does (the command thread joins the
            // instance thread), then the slot is freed.
            stop_slot(slot);
            free_slot(slot);
            return -1;
        }
    }
    if (result != 1) {
        pthread_join(slot.thread, nullptr);
        *cause = vyn_instance_start_cause(index);
        free_slot(slot);
        say("[ERROR] Instance %d failed to start\n", index);
        return -1;
    }
    __atomic_store_n(&slot.state, VYN_INSTANCE_RUNNING, __ATOMIC_RELEASE);
    if (out_index) *out_index = index;
    return 0;
}

}  // namespace

extern "C" int32_t start_vyn(const char *json, int64_t *out_index) {
    int cause = 0;
    const int32_t result = start_instance(json, out_index, &cause);
    // Set last: the messages on the way out may change errno.
    if (result != 0) errno = cause;
    return result;
}

extern "C" int32_t stop_vyn(uint64_t index) {
    if (index >= VYN_MAX_INSTANCES) return -1;
    pthread_mutex_lock(&vyn_api_mutex);
    Unlock unlock;
    // No client request may be in flight while the stop request waits for its answer.
    vyn_api_slot_lock(index);
    struct SlotUnlock {
        uint64_t index;
        ~SlotUnlock() { vyn_api_slot_unlock(index); }
    } slot_unlock{index};
    vyn_instance &slot = vyn_instances[index];
    if (vyn_instance_state(index) != VYN_INSTANCE_RUNNING) return -1;
    if (!stop_slot(slot)) return -1;
    free_slot(slot);
    return 0;
}
