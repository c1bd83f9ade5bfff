// The send paths of the engine: a frame to one address, to an address list, to a node through
// one or all of its sockets, and vyn_forward_payload_to_node (directly, through a relay or in
// fragments).
#pragma once

#include <cstdint>

#include "vyn_node.h"

// Every send takes the frame's length from its size field. Sends never block. A datagram the
// system refuses counts under its send drop reason (VYN_DROP_SEND_*), whether it left at once
// or from the thread's send batch; the sends to a node also report it to the caller.

void vyn_send_to_address(vyn_core *core, const vyn_address *addr, const vyn_payload16 *frame);
void vyn_send_to_address_through_all_sockets(vyn_core *core, const vyn_address *addr,
                                             const vyn_payload16 *frame);
void vyn_send_address_list(vyn_core *core, const vyn_address_list *list,
                           const vyn_payload16 *frame);
void vyn_send_address_list_through_all_sockets(vyn_core *core, const vyn_address_list *list,
                                               const vyn_payload16 *frame);
// Entries seen within the last 30 seconds.
void vyn_send_available_address_list(vyn_core *core, const vyn_address_list *list,
                                     const vyn_payload16 *frame, uint64_t now);
void vyn_send_udata_to_address(vyn_core *core, const vyn_address *addr, const void *data,
                               uint32_t len);
// The index address to use, or null.
const vyn_address *vyn_select_index_address(vyn_core *core, uint64_t now);
// An IPv4 address of the node with a port, or null.
const vyn_address *vyn_select_available_address4(vyn_core *core, const vyn_node *node);
// Through every socket of each kind (VYN_SEND_*): 0, or -1 when a datagram could not be handed
// to the system.
int vyn_send_to_node(vyn_core *core, const vyn_node *node, const vyn_payload16 *frame, int kinds);
// Through one socket: 0 when the datagram was handed to the system, -1 otherwise.
int vyn_send_to_node_single(vyn_core *core, const vyn_node *node, const vyn_payload16 *frame,
                            int kinds);
// Directly, through a websocket relay, or in fragments: 0 sent or queued (or dropped because
// no path exists), -1 when the relay queue is full or the system refused the datagram, or the
// fragment sender's result.
int vyn_forward_payload_to_node(vyn_core *core, vyn_node *node, const vyn_payload16 *frame);

// Through the first universal relay as a relay-by-address frame for the node's IPv4 address.
void vyn_send_ur0_frame(vyn_core *core, vyn_node *node, const vyn_payload16 *frame);
