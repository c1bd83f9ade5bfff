// vyn_fragment: frames above 1400 bytes (the large post-quantum handshake frames) travel as
// fragment frames (payload type 7) and are put together again by the reassembly worker.
//
// Fragment frame, every field big-endian, offsets from the start of the frame:
//    0  2  frame size = fragment data length + 36
//    2  1  type 7        3  1  sub type 0
//    4  8  source node id
//   12  8  destination node id
//   20  4  session id (never 0)
//   24  1  type of the whole frame      25  1  its sub type
//   26  2  number of fragments (1 to 64)
//   28  2  index of this fragment
//   30  2  length of this fragment's data (1 to 1400)
//   32  4  total size of the whole frame (1 to 89600)
//   36  n  the data: bytes index x 1400 onward of the whole frame (its own header included)
// Every fragment but the last carries exactly 1400 bytes and the last carries the rest, so the
// receiver's buffer has no byte that no fragment wrote.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

struct vyn_core;
struct vyn_node;

constexpr uint32_t VYN_FRAGMENT_HEADER_LEN = 36;
constexpr uint32_t VYN_FRAGMENT_DATA_MAX = 1400;
constexpr uint32_t VYN_FRAGMENT_MAX_COUNT = 64;
constexpr uint32_t VYN_FRAGMENT_MAX_TOTAL = VYN_FRAGMENT_MAX_COUNT * VYN_FRAGMENT_DATA_MAX;
static_assert(VYN_FRAGMENT_MAX_TOTAL == 89600);

// Result codes of the sender and of header validation.
enum : int {
    VYN_FRAG_ERR_COUNT = -1,      // number of fragments out of range
    VYN_FRAG_ERR_INDEX = -2,      // index not below the number
    VYN_FRAG_ERR_LENGTH = -3,     // fragment length out of range or not the exact one
    VYN_FRAG_ERR_SIZE = -3,       // sender: nothing to split, or small enough to go whole
    VYN_FRAG_ERR_FRAME = -4,      // frame size is not length + 36 / data beyond the total
    VYN_FRAG_ERR_TOTAL = -5,      // total size out of range
    VYN_FRAG_ERR_TOTAL_FIT = -6,  // total size does not fit the number of fragments
    VYN_FRAG_ERR_ID = -7,         // a zero node id or session id
    VYN_FRAG_ERR_ALLOC = -9,
    VYN_FRAG_ERR_MISMATCH = -10,  // a fragment that does not belong to the session of its key
};

// The header fields of one received fragment, in host order.
struct vyn_fragment_header {
    uint64_t src_id;
    uint64_t dst_id;
    uint32_t session_id;
    uint8_t inner_type;
    uint8_t inner_sub_type;
    uint16_t count;
    uint16_t index;
    uint16_t length;
    uint32_t total;
    const uint8_t *data;  // inside the received frame
};

// How one fragment leaves: the send path's single-socket send (vyn_send_to_node_single), handed
// in by the caller so that fragmenting sits below the send paths.
typedef int (*vyn_fragment_datagram_fn)(vyn_core *core, const vyn_node *node,
                                        const vyn_payload16 *frame, int kind);

struct vyn_fragment_request {
    vyn_core *core;
    vyn_node *node;
    const vyn_payload16 *frame;  // the whole frame, its size from its size field
    uint32_t size;
    uint8_t inner_type;
    uint8_t inner_sub_type;
    uint16_t fragment_size;  // 0: 1400
    int kind;                // VYN_SEND_*, handed to send
    vyn_fragment_datagram_fn send;
};

// The next session id of the core: never 0.
uint32_t vyn_fragment_generate_session_id(vyn_core *core);

// Splits the frame and sends the fragments to the node in index order. 0, or a VYN_FRAG_ERR_*.
int vyn_fragment_send(const vyn_fragment_request *request);

// A whole frame to the node in fragments, each through send. The send paths hand it only
// handshake frames: only those are put together again at the far end.
int vyn_fragment_send_node(vyn_core *core, vyn_node *node, const vyn_payload16 *frame, int kind,
                           vyn_fragment_datagram_fn send);

// Parses and checks a received fragment frame of frame_size bytes. 0, or a VYN_FRAG_ERR_*
// (logged at level 1).
int vyn_fragment_validate_header(vyn_core *core, const uint8_t *frame, uint32_t frame_size,
                                 vyn_fragment_header *out);
