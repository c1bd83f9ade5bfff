// The forward-node ring: up to 128 relays (standard forward nodes) and the choice of the one a
// frame for an unreachable peer goes through.
#pragma once

#include <cstdint>

#include "vyn_node.h"

constexpr int VYN_FORWARD_RING_SLOTS = 128;

// Slot of the node in the ring, or -1.
int vyn_check_forward_node_ring(vyn_core *core, uint64_t node_id);
// Adds a known node (sets its forward flag); its slot, or -1 when unknown or the ring is full.
int vyn_add_forward_node_ring(vyn_core *core, uint64_t node_id);
void vyn_del_forward_node_ring(vyn_core *core, uint64_t node_id);
// The forward node for a destination by the configured policy, or null.
vyn_node *vyn_select_forward_node(vyn_core *core, vyn_node *destination);
// First reachable ring node, else slot 0's node (null when slot 0 is empty).
vyn_node *vyn_select_forward_node_simple(vyn_core *core);
