// The send paths: a frame to an address, an address list, a node through its sockets, or a
// node through a relay or in fragments.
#include "vyn_send.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vyn_address.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_fragment.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_udp.h"
#include "vyn_worker.h"

namespace {

// Age limit for an address entry, in the same unit as the now value that callers pass in.
constexpr uint64_t kAvailableAge = 30;

// The value 1 means IPv4 only and 2 means IPv6 only. Otherwise bit 1 allows IPv4 and bit 2 allows
// IPv6, so 3 allows both.
uint32_t family_setting(const vyn_core *core) {
    return core->conf->address_families;
}

int socket4(const vyn_core *core, uint32_t idx) {
    // The index must be inside the array and below the configured count. The -1 for a bad index is
    // passed on as a descriptor, which send_counted turns into a failed send.
    if (idx >= VYN_MAX_SOCKETS4 || idx >= core->conf->socket4_count) return -1;
    return core->sock4[idx];
}

int socket6(const vyn_core *core, uint32_t idx) {
    if (idx >= VYN_MAX_SOCKETS6 || idx >= core->conf->socket6_count) return -1;
    return core->sock6[idx];
}

// Hands one datagram to the system: 0, or -1 without a socket or when the system refuses it,
// which counts under the refusal's drop reason.
int send_counted(vyn_core *core, int fd, const void *data, uint32_t len, const sockaddr *to,
                 socklen_t to_len) {
    // A missing socket is reported to the caller but not counted as a drop, since the system never
    // saw the datagram.
    if (fd < 0) return -1;
    if (vyn_udp_sendto(fd, data, len, to, to_len) >= 0) return 0;
    // errno has to be read straight after the failed send, before another call can change it.
    vyn_core_count_drop(core, vyn_send_drop_reason(errno));
    return -1;
}

int send4(vyn_core *core, int fd, const vyn_payload16 *frame, const sockaddr_in *to) {
    return send_counted(core, fd, frame, vyn_payload16_size(frame),
                        reinterpret_cast<const sockaddr *>(to), sizeof(sockaddr_in));
}

int send6(vyn_core *core, int fd, const vyn_payload16 *frame, const sockaddr_in6 *to) {
    return send_counted(core, fd, frame, vyn_payload16_size(frame),
                        reinterpret_cast<const sockaddr *>(to), sizeof(sockaddr_in6));
}

// The port is copied without swapping because the entry already holds it in network byte order.
// The memset clears the padding too.
void sockaddr_from_address4(const vyn_address *a, sockaddr_in *out) {
    memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    memcpy(&out->sin_addr, a->addr, 4);
    out->sin_port = a->port;
}

// Clearing the structure first also leaves the flow information and scope id at zero.
void sockaddr_from_address6(const vyn_address *a, sockaddr_in6 *out) {
    memset(out, 0, sizeof(*out));
    out->sin6_family = AF_INET6;
    memcpy(&out->sin6_addr, a->addr, 16);
    out->sin6_port = a->port;
}

// Sends one frame (len bytes) to an address through socket 0 or every socket of its family.
void send_address(vyn_core *core, const vyn_address *addr, const void *data, uint32_t len,
                  bool all) {
    // Port 0 marks an entry without an address, so callers may pass empty list entries.
    if (addr == nullptr || addr->port == 0) return;
    uint32_t type;
    // Copied out bytewise, which works whatever the alignment of the field. A type that is neither
    // IPv6 nor IPv4 sends nothing.
    memcpy(&type, &addr->type, sizeof(type));
    if (type == VYN_AF_INET6) {
        sockaddr_in6 to;
        sockaddr_from_address6(addr, &to);
        // Without the all flag only socket 0 is tried; if it is not open, the frame is not moved
        // to another socket.
        const uint32_t n = all ? core->conf->socket6_count : 1;
        for (uint32_t i = 0; i < n && i < VYN_MAX_SOCKETS6; i++) {
            if (core->sock6[i] >= 0) {
                send_counted(core, core->sock6[i], data, len, reinterpret_cast<sockaddr *>(&to),
                             sizeof(to));
            }
        }
    } else if (type == VYN_AF_INET) {
        sockaddr_in to;
        sockaddr_from_address4(addr, &to);
        const uint32_t n = all ? core->conf->socket4_count : 1;
        // The array size bounds the loop as well, so a configured count above it cannot run past
        // the sockets. Send results are dropped here; a refusal by the system shows only in the
        // drop counters.
        for (uint32_t i = 0; i < n && i < VYN_MAX_SOCKETS4; i++) {
            if (core->sock4[i] >= 0) {
                send_counted(core, core->sock4[i], data, len, reinterpret_cast<sockaddr *>(&to),
                             sizeof(to));
            }
        }
    }
}

// Like the helpers below, reads the field with memcpy and so needs no alignment from the entry.
uint64_t entry_time(const vyn_address &a) {
    uint64_t t;
    memcpy(&t, &a.time, sizeof(t));
    return t;
}

uint32_t entry_type(const vyn_address &a) {
    uint32_t t;
    memcpy(&t, &a.type, sizeof(t));
    return t;
}

uint64_t list_capacity(const vyn_address_list *list) {
    uint64_t c;
    memcpy(&c, &list->capacity, sizeof(c));
    return c;
}

uint64_t list_count(const vyn_address_list *list) {
    uint64_t c;
    memcpy(&c, &list->count, sizeof(c));
    return c;
}

}  // namespace

// Sending ----------------------------------------------------------------------------------

void vyn_send_to_address(vyn_core *core, const vyn_address *addr, const vyn_payload16 *frame) {
    send_address(core, addr, frame, vyn_payload16_size(frame), false);
}

void vyn_send_to_address_through_all_sockets(vyn_core *core, const vyn_address *addr,
                                             const vyn_payload16 *frame) {
    send_address(core, addr, frame, vyn_payload16_size(frame), true);
}

void vyn_send_address_list(vyn_core *core, const vyn_address_list *list,
                           const vyn_payload16 *frame) {
    if (list == nullptr) return;
    // Held for the whole walk, so two list sends that take this lock do not interleave. Any return
    // added inside the loop would have to unlock first.
    pthread_mutex_lock(&core->addr_send_mutex);
    const uint64_t cap = list_capacity(list);
    for (uint64_t i = 0; i < cap; i++) {
        // The walk covers the full capacity because entries with port 0 can lie between filled
        // ones.
        if (list->entries[i].port != 0) vyn_send_to_address(core, &list->entries[i], frame);
    }
    pthread_mutex_unlock(&core->addr_send_mutex);
}

void vyn_send_address_list_through_all_sockets(vyn_core *core, const vyn_address_list *list,
                                               const vyn_payload16 *frame) {
    if (list == nullptr) return;
    pthread_mutex_lock(&core->addr_send_mutex);
    const uint64_t cap = list_capacity(list);
    for (uint64_t i = 0; i < cap; i++) {
        if (list->entries[i].port != 0) {
            vyn_send_to_address_through_all_sockets(core, &list->entries[i], frame);
        }
    }
    pthread_mutex_unlock(&core->addr_send_mutex);
}

void vyn_send_available_address_list(vyn_core *core, const vyn_address_list *list,
                                     const vyn_payload16 *frame, uint64_t now) {
    if (list == nullptr) return;
    const uint64_t count = list_count(list);
    const uint64_t cap = list_capacity(list);
    // Here the walk follows the count, with the capacity as a second bound in case the count is
    // larger.
    for (uint64_t i = 0; i < count && i < cap; i++) {
        // The signed age lets an entry stamped slightly ahead of now pass. With now at 100, a time
        // of 105 gives -5 and is sent, 70 gives 30 and is sent, 69 gives 31 and is skipped.
        const int64_t age = static_cast<int64_t>(now - entry_time(list->entries[i]));
        if (age <= static_cast<int64_t>(kAvailableAge)) {
            vyn_send_to_address(core, &list->entries[i], frame);
        }
    }
}

void vyn_send_udata_to_address(vyn_core *core, const vyn_address *addr, const void *data,
                               uint32_t len) {
    send_address(core, addr, data, len, false);
}

// Picks the index address to talk to. The result points into the core's list and is not a copy; it
// is null only when the list is missing or empty.
const vyn_address *vyn_select_index_address(vyn_core *core, uint64_t now) {
    const vyn_address_list *list = core->index_addresses;
    if (list == nullptr) return nullptr;
    const uint64_t count = list_count(list);
    if (count == 0) return nullptr;
    // A sole entry is returned whatever its age, as there is nothing else to choose.
    if (count == 1) return &list->entries[0];
    const bool v4 = (family_setting(core) & 1) != 0;
    auto usable = [&](const vyn_address &a) {
        if (!v4 && entry_type(a) == VYN_AF_INET6) return false;
        const uint64_t t = entry_time(a);
        // The first test rules out times ahead of now, for which the unsigned subtraction would
        // wrap to a huge age. With now at 100, a time of 71 is fresh and 70 is not.
        return t <= now && now - t < kAvailableAge;
    };
    // Type 2 takes turns between the usable entries through a cursor kept in the core. Other types
    // take the first usable entry in list order.
    if (core->conf->multi_index_type == 2) {
        // As many tries as entries, so one call looks at each entry at most once before giving up.
        for (uint64_t tries = 0; tries < count; tries++) {
            int cursor = core->index_addr_cursor;
            // The list may have become shorter since the cursor was stored, so it is brought back
            // into range before use.
            if (cursor < 0 || static_cast<uint64_t>(cursor) >= count) cursor = 0;
            const vyn_address &a = list->entries[cursor];
            // Moves on before the entry is judged, so the next call begins after this one whether
            // or not it was usable. With 3 entries, cursor 2 is followed by 0.
            core->index_addr_cursor = static_cast<uint64_t>(cursor + 1) >= count ? 0 : cursor + 1;
            if (usable(a)) return &a;
        }
    } else {
        for (uint64_t i = 0; i < count; i++) {
            if (usable(list->entries[i])) return &list->entries[i];
        }
    }
    // No entry was usable, so the first one is returned to give the caller something to try.
    return &list->entries[0];
}

// Goes through the node's lists in a fixed order of preference: pushed, detected, dynamic, static.
// The first list with an IPv4 entry decides, and times are compared only within one list.
const vyn_address *vyn_select_available_address4(vyn_core *, const vyn_node *node) {
    auto ok = [](const vyn_address &a) { return entry_type(a) == VYN_AF_INET && a.port != 0; };
    const vyn_address *best = nullptr;
    const vyn_address_list *pushed = node->pushed_addresses.list();
    for (uint64_t i = 0; i < list_capacity(pushed); i++) {
        const vyn_address &a = pushed->entries[i];
        // The latest pushed entry wins, and on equal times the later place does: times 10, 40, 40
        // pick the third.
        if (ok(a) && (best == nullptr || entry_time(a) >= entry_time(*best))) best = &a;
    }
    if (best != nullptr) return best;
    // In these two lists the comparison is reversed and the smallest time wins, so 40, 10, 25
    // picks the second entry.
    const vyn_address_list *earliest_lists[] = {node->detected_addresses.list(),
                                                node->dynamic_addresses.list()};
    for (const vyn_address_list *l : earliest_lists) {
        for (uint64_t i = 0; i < list_capacity(l); i++) {
            const vyn_address &a = l->entries[i];
            if (ok(a) && (best == nullptr || entry_time(a) <= entry_time(*best))) best = &a;
        }
        if (best != nullptr) return best;
    }
    const vyn_address_list *st = node->static_addresses.list();
    // Times play no part for static addresses; the first filled IPv4 entry is taken.
    for (uint64_t i = 0; i < list_capacity(st); i++) {
        if (ok(st->entries[i])) return &st->entries[i];
    }
    return nullptr;
}

// Sends the frame through every configured socket of the families that both the setting and kinds
// allow. One failed send makes the result -1 even if others went out, while a node without an
// address in those families leaves it 0.
int vyn_send_to_node(vyn_core *core, const vyn_node *node, const vyn_payload16 *frame, int kinds) {
    const uint32_t setting = family_setting(core);
    int result = 0;
    if (setting != 2) {
        if ((kinds & VYN_SEND_IPV4) && (setting & 1) && vyn_node_has_addr4(node)) {
            for (uint32_t i = 0; i < core->conf->socket4_count && i < VYN_MAX_SOCKETS4; i++) {
                if (send4(core, core->sock4[i], frame, &node->addr4) != 0) result = -1;
            }
        }
        // Reached after the IPv4 part. IPv6 follows only if the caller asked for it and the
        // setting allows it, so setting 3 with both kinds sends over both families.
        if (setting == 1 || !(kinds & VYN_SEND_IPV6) || !(setting & 2)) return result;
    } else if (!(kinds & VYN_SEND_IPV6)) {
        return result;
    }
    if (vyn_node_has_addr6(node)) {
        for (uint32_t i = 0; i < core->conf->socket6_count && i < VYN_MAX_SOCKETS6; i++) {
            if (send6(core, core->sock6[i], frame, &node->addr6) != 0) result = -1;
        }
    }
    return result;
}

// Sends one datagram at most, through the socket recorded for the node. A setting of 1 or 2 fixes
// the family regardless of kinds; otherwise kinds decides, and with both kinds given the node's
// reachability and latency do.
int vyn_send_to_node_single(vyn_core *core, const vyn_node *node, const vyn_payload16 *frame,
                            int kinds) {
    const uint32_t setting = family_setting(core);
    const uint32_t st = vyn_node_udp_status(node);
    bool v4;
    if (setting == 1) {
        v4 = true;
    } else if (setting == 2) {
        v4 = false;
    } else if ((kinds & VYN_SEND_BOTH) == VYN_SEND_BOTH) {
        if ((st & VYN_UDP_REACHABLE) == VYN_UDP_REACHABLE) {
            // A latency of 0 counts as not measured. Pairs of IPv4 and IPv6 latency of 12 and 20
            // or 12 and 0 choose IPv4; 0 and 20, or a tie of 15 and 15, choose IPv6.
            v4 = node->latency4 != 0 && (node->latency4 < node->latency6 || node->latency6 == 0);
        } else {
            v4 = (st & VYN_UDP_REACH4) != 0;
        }
    } else if (kinds & VYN_SEND_IPV6) {
        v4 = false;
    } else if (kinds & VYN_SEND_IPV4) {
        v4 = true;
    } else {
        return -1;
    }
    if (v4) {
        // The chosen family must be reachable, allowed and have an address. There is no switch to
        // the other family if one of these fails.
        if (!(st & VYN_UDP_REACH4) || !(setting & 1) || !vyn_node_has_addr4(node)) return -1;
        return send4(core, socket4(core, node->sock4_idx), frame, &node->addr4);
    }
    if (!(st & VYN_UDP_REACH6) || !(setting & 2) || !vyn_node_has_addr6(node)) return -1;
    return send6(core, socket6(core, node->sock6_idx), frame, &node->addr6);
}

// Chooses the path for a frame by the node's state: over a WebSocket worker when UDP reaches it in
// neither family, in fragments when it is a large handshake frame, and otherwise as one datagram.
int vyn_forward_payload_to_node(vyn_core *core, vyn_node *node, const vyn_payload16 *frame) {
    const uint32_t st = vyn_node_udp_status(node);
    const uint32_t setting = family_setting(core);
    if ((st & VYN_UDP_REACHABLE) == 0) {
        vyn_worker *w = nullptr;
        // An atomic read, relaxed because only the state value itself is needed here and no other
        // data depends on it.
        const bool up = __atomic_load_n(&node->ws_state, __ATOMIC_RELAXED) == VYN_WS_STATE_UP;
        // Nodes of this type are served by the client worker; other nodes need a connection of
        // their own and go through the server worker.
        if (node->type & VYN_NODE_TYPE_WS_FORWARD) {
            if (up) w = core->ws_client_worker;
        } else if (node->ws_conn != nullptr && up) {
            w = core->ws_server_worker;
        }
        // With no suitable worker, or one that is not running, the frame is not queued and the
        // result is still 0.
        if (w == nullptr || vyn_worker_check(w) == 0) return 0;
        // The send queue allows a single producer. The mutex makes sending threads take turns in
        // that role, so it must be held from taking the slot until push_submit.
        pthread_mutex_lock(&core->ws_send_mutex);
        vyn_queue_slot *slot = make_worker_send_queue_data(w, frame);
        if (slot != nullptr) {
            // The worker writes the frame on the connection of the node it was sent to.
            memcpy(slot->src.addr.raw, &node->node_id, sizeof(node->node_id));
        } else {
            // Unlocked before counting and logging, so that other senders do not wait for the log.
            pthread_mutex_unlock(&core->ws_send_mutex);
            vyn_core_count_drop(core, VYN_DROP_QUEUE_FULL);
            VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_PF, 2,
                     "unable to queue ws packet to %s\n", w->name);
            return -1;
        }
        // Publishes the slot, so the node id has to be in it by now; the worker may read it at
        // once.
        vyn_ring_buffer_fixed_push_submit(w->send_queue);
        pthread_mutex_unlock(&core->ws_send_mutex);
        // Called after the slot is published, so a worker that wakes finds the frame in its queue.
        w->notify(w);
        return 0;
    }
    const uint32_t size = vyn_payload16_size(frame);
    // Only handshake frames are put together again at the far end: any other frame travels
    // whole rather than as fragments that the receiver can only drop.
    if (size > VYN_FRAGMENT_THRESHOLD && frame->type == VYN_PAYLOAD_HANDSHAKE) {
        int kind;
        if (setting == 1) {
            kind = VYN_SEND_IPV4;
        } else if (setting == 2) {
            kind = VYN_SEND_IPV6;
        } else if ((st & VYN_UDP_REACHABLE) == VYN_UDP_REACHABLE) {
            if (node->latency4 == 0) {
                kind = VYN_SEND_IPV6;
            } else if (node->latency6 == 0) {
                kind = VYN_SEND_IPV4;
            } else {
                // Both latencies are measured here, and the smaller one wins with a tie going to
                // IPv6, the same outcome as in vyn_send_to_node_single.
                kind = node->latency4 >= node->latency6 ? VYN_SEND_IPV6 : VYN_SEND_IPV4;
            }
        } else {
            // Only one family is reachable at this point, so testing the IPv6 bit is enough to
            // tell which.
            kind = (st & VYN_UDP_REACH6) ? VYN_SEND_IPV6 : VYN_SEND_IPV4;
        }
        VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_FRAGMENT, 3,
                 "Auto-fragmenting: dst=%llu, size=%u, type=0x%02x, addr=0x%02x\n",
                 static_cast<unsigned long long>(node->node_id), size, frame->type, kind);
        // The sender is passed as a function, and it repeats the reachability, setting and address
        // checks for what it is given.
        return vyn_fragment_send_node(core, node, frame, kind, vyn_send_to_node_single);
    }
    auto ipv6_rule = [&]() {
        return (st & VYN_UDP_REACH6) && (setting & 2) && vyn_node_has_addr6(node);
    };
    bool v6;
    if (setting == 1) {
        v6 = false;
    } else if (setting == 2) {
        v6 = (st & VYN_UDP_REACH6) != 0;
    } else if ((st & VYN_UDP_REACHABLE) == VYN_UDP_REACHABLE) {
        const bool v4 =
            node->latency4 != 0 && (node->latency4 < node->latency6 || node->latency6 == 0);
        // IPv6 is used when IPv4 is not the measured faster one and the IPv6 rule holds. If the
        // rule fails, for example for want of an address, the frame goes by IPv4.
        v6 = !v4 && ipv6_rule();
    } else {
        v6 = (st & VYN_UDP_REACH6) != 0 && ipv6_rule();
    }
    if (v6) return send6(core, socket6(core, node->sock6_idx), frame, &node->addr6);
    return send4(core, socket4(core, node->sock4_idx), frame, &node->addr4);
}

// Wraps a frame in a header that names the node's IPv4 address and port and sends it to the first
// relay. It returns silently when there is no relay, no target address or no room for the header.
void vyn_send_ur0_frame(vyn_core *core, vyn_node *node, const vyn_payload16 *frame) {
    const vyn_address_list *relays = core->relay_addresses;
    if (relays == nullptr || relays->entries[0].port == 0) return;
    const vyn_address *a = vyn_select_available_address4(core, node);
    uint8_t addr4[4];
    uint16_t port;
    if (a != nullptr) {
        memcpy(addr4, a->addr, 4);
        port = a->port;
    } else {
        // Falls back to the address stored in the node itself when its lists offer none; port 0
        // there means that it is unset.
        if (node->addr4.sin_port == 0) return;
        memcpy(addr4, &node->addr4.sin_addr, 4);
        port = node->addr4.sin_port;
    }
    const uint32_t inner = vyn_payload16_size(frame);
    // Must come before the copy below, which relies on header and frame fitting into buf. The sum
    // is made in 32 bits, so it cannot wrap.
    if (inner + VYN_UR0_HEADER > VYN_PAYLOAD16_MAX_SIZE) return;
    // One buffer per thread, reused by each call, so threads do not overwrite each other's frame
    // and the stack stays small.
    thread_local uint8_t buf[VYN_PAYLOAD16_MAX_SIZE];
    auto *f = reinterpret_cast<vyn_ur0_frame *>(buf);
    // A second view of the same bytes: head sets the common frame header, and f the relay fields
    // and the wrapped frame.
    auto *head = reinterpret_cast<vyn_payload16 *>(buf);
    // The size covers the relay header plus the whole inner frame, since sending takes the
    // datagram length from it.
    vyn_payload16_set_size(head, static_cast<uint16_t>(inner + VYN_UR0_HEADER));
    head->type = VYN_PAYLOAD_RELAY_BY_ADDRESS;
    head->sub_type = 0;
    memcpy(f->addr4, addr4, 4);
    f->port = port;
    memcpy(f->passcode, core->conf->passcode, sizeof(f->passcode));
    memcpy(f->inner, frame, inner);
    vyn_send_to_address(core, &relays->entries[0], head);
    // Tested up front so that the address texts are built only when the line will be logged.
    if (core->conf->if_dump != 0 && vyn_log_enabled(core->log, VYN_LOG_ID_MAIN_WORKER, 3)) {
        char relay[VYN_SOCKET6_TEXT] = {0};
        vyn_get_ip_port_string(&relays->entries[0], relay, core->conf->addr_secure);
        char dst[VYN_ADDRESS4_TEXT] = {0};
        vyn_get_address4string(reinterpret_cast<const in_addr *>(addr4), dst,
                               core->conf->addr_secure);
        // The port is still in network byte order, as the relay header needs it, and is swapped
        // only for the text.
        vyn_logf(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_MAIN_WORKER, 3,
                 "send ur0 local =>[%s]=>dst_addr[%s:%d]\n", relay, dst, ntohs(port));
    }
}
