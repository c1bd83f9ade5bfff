// The forward-node ring: the relays a node sends through when a peer cannot be reached
// directly, and the choice among them.
#include "vyn_fwd_ring.h"

#include <cstring>

#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_node.h"

namespace {

bool ring_usable(const vyn_node *n) {
    // Empty slots are normal in the ring, hence the null test first.
    return n != nullptr && vyn_node_udp_reachable(n);
}

}  // namespace

// The forward-node ring ------------------------------------------------------------------------

int vyn_check_forward_node_ring(vyn_core *core, uint64_t node_id) {
    // Looks at every slot, because a deletion leaves a hole and later entries do not move down.
    for (int i = 0; i < VYN_CORE_FORWARD_RING; i++) {
        if (core->fwd_ring[i] != nullptr && core->fwd_ring[i]->node_id == node_id) return i;
    }
    return -1;
}

int vyn_add_forward_node_ring(vyn_core *core, uint64_t node_id) {
    vyn_node *node = vyn_node_find(core, node_id);
    if (node == nullptr) return -1;
    const int present = vyn_check_forward_node_ring(core, node_id);
    // Adding a node twice is harmless to the count: the slot it already has is returned and
    // nothing changes.
    if (present >= 0) return present;
    if (core->fwd_ring_count >= VYN_CORE_FORWARD_RING) {
        core->fwd_ring_count = VYN_CORE_FORWARD_RING;
        return -1;
    }
    for (int i = 0; i < VYN_CORE_FORWARD_RING; i++) {
        if (core->fwd_ring[i] == nullptr) {
            // The type bit marks ring membership; vyn_del_forward_node_ring clears it.
            node->type |= VYN_NODE_TYPE_INDEX;
            core->fwd_ring[i] = node;
            // The next load-balanced pick starts its search at the new node.
            __atomic_store_n(&core->fwd_ring_cursor, i, __ATOMIC_RELAXED);
            core->fwd_ring_count++;
            return i;
        }
    }
    return -1;
}

void vyn_del_forward_node_ring(vyn_core *core, uint64_t node_id) {
    // The node must still be findable by id here. The ring holds bare pointers, so take a node out
    // of it before the node is destroyed.
    vyn_node *node = vyn_node_find(core, node_id);
    if (node == nullptr || core->fwd_ring_count <= 0) return;
    node->type &= static_cast<uint8_t>(~VYN_NODE_TYPE_INDEX);
    const int slot = vyn_check_forward_node_ring(core, node_id);
    if (slot < 0) return;
    core->fwd_ring[slot] = nullptr;
    core->fwd_ring_count--;
    // The cursor now names an empty slot; the load-balanced search steps over it to the next
    // usable one.
    __atomic_store_n(&core->fwd_ring_cursor, slot, __ATOMIC_RELAXED);
}

vyn_node *vyn_select_forward_node_simple(vyn_core *core) {
    for (int i = 0; i < VYN_CORE_FORWARD_RING; i++) {
        if (ring_usable(core->fwd_ring[i])) return core->fwd_ring[i];
    }
    // With no usable node this is whatever slot 0 holds, possibly null, so callers must check.
    return core->fwd_ring[0];
}

namespace {

// Load balance: the usable ring nodes in turn, from the slot after the one chosen last.
vyn_node *select_load_balance(vyn_core *core) {
    // The cursor is shared by every thread that picks; a lost update only changes which
    // forward node one frame takes.
    int cursor = __atomic_load_n(&core->fwd_ring_cursor, __ATOMIC_RELAXED);
    // Keeps the index below from being negative.
    if (cursor < 0 || cursor >= VYN_CORE_FORWARD_RING) cursor = 0;
    for (int tries = 0; tries < VYN_CORE_FORWARD_RING; tries++) {
        const int i = (cursor + tries) % VYN_CORE_FORWARD_RING;
        vyn_node *n = core->fwd_ring[i];
        if (ring_usable(n)) {
            // If the cursor is 2, slot 2 is empty and slot 3 is usable, slot 3 is chosen and the
            // search next starts one further on, wrapping to 0 after the last slot.
            __atomic_store_n(&core->fwd_ring_cursor, (i + 1) % VYN_CORE_FORWARD_RING,
                             __ATOMIC_RELAXED);
            return n;
        }
    }
    return core->fwd_ring[0];
}

}  // namespace

vyn_node *vyn_select_forward_node(vyn_core *core, vyn_node *destination) {
    if (destination == nullptr || core->fwd_ring_count <= 0) return nullptr;
    // With a single relay there is no choice to make, so it is returned without a reachability
    // test.
    if (core->fwd_ring_count == 1) {
        for (vyn_node *n : core->fwd_ring) {
            if (n != nullptr) return n;
        }
        return nullptr;
    }
    // The node named by the destination goes ahead of the configured policy. It is looked up among
    // all nodes, not in the ring, and an id that is not found falls through to the policy.
    if (core->mds_forwarding != 0 && destination->mds_fwd_node_id != 0) {
        vyn_node *n = vyn_node_find(core, destination->mds_fwd_node_id);
        if (n != nullptr) return n;
    }
    switch (core->conf->multi_forward_type) {
        case 1:
            return vyn_select_forward_node_simple(core);
        case 2:
            return select_load_balance(core);
        default: {
            const uint64_t id = core->min_latency_fwd_id;
            if (id != 0) {
                vyn_node *n = vyn_node_find(core, id);
                // A websocket connection counts here as well, unlike in ring_usable, which accepts
                // UDP only.
                if (n != nullptr && (vyn_node_udp_reachable(n) || (n->ws_state == VYN_WS_STATE_UP &&
                                                                   n->handshake_status == 2))) {
                    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_PF, 4,
                             "SIMPLE_LATENCY fwd node [%llu]\n",
                             static_cast<unsigned long long>(id));
                    return n;
                }
            }
            // Reached when no lowest-latency node is set, or it is not found or has no working
            // path; the first usable ring node is taken instead.
            return vyn_select_forward_node_simple(core);
        }
    }
}
