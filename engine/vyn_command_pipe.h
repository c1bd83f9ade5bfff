// The instance command pipe: the records that travel between the daemon's threads and an
// instance's command thread. Both ends live in one process, so the records are in host byte
// order. A request or reply is an 8-byte header {type, size}, then, when size is not 0, a
// packed message of that size:
//    0  4  type (the header's)
//    4  4  json_len N: the JSON text's length with its terminating zero
//    8  N  the JSON text and its zero
//  8+N  4  status: 0 success, else a negative code
// 12+N 100 status text, zero-filled after its end
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Requests are odd; each reply type is the request type + 1.
enum vyn_api_command : int32_t {
    VYN_API_STOP = 1,
    VYN_API_UPDATE_ROUTE_CONF = 3,
    VYN_API_UPDATE_INDEX_CONF = 5,
    VYN_API_UPDATE_LOG_CONF = 7,
    VYN_API_ADD_STD_FORWARD_NODE = 9,
    VYN_API_DEL_STD_FORWARD_NODE = 11,
    VYN_API_UPDATE_STD_FORWARD_NODE = 13,
    VYN_API_GET_NODE_STATS = 15,
    VYN_API_GET_ROUTE_STATUS = 17,
    VYN_API_UPDATE_SUBNET_CONF = 19,
    VYN_API_UPDATE_WEBSOCKET_FORWARD_NODE = 21,
    VYN_API_UPDATE_MDS_CONF = 23,
    VYN_API_SEND_TRACE_REQUEST = 25,
    VYN_API_GET_TRACE_DATA = 27,
    VYN_API_GET_JSON_CONFIG = 29,
    VYN_API_GET_VERSION_CONFIG = 31,
    VYN_API_GET_JSON_CONFIG_LENGTH = 33,
    VYN_API_UPDATE_IP_FILTER_CONF = 35,
    VYN_API_GET_IP_FILTER_LOG = 37,
    VYN_API_GET_NODE_INFO = 39,
    VYN_API_GET_ROUTE_INFO = 41,
    VYN_API_GET_NODE_INFO_LENGTH = 43,
    VYN_API_GET_ROUTE_INFO_LENGTH = 45,
};

struct vyn_apihdr {
    int32_t type;
    int32_t size;
};
constexpr size_t VYN_API_HEADER_SIZE = 8;
constexpr size_t VYN_API_TEXT_SIZE = 100;
constexpr size_t VYN_API_MESSAGE_FIXED = 12 + VYN_API_TEXT_SIZE;
// Messages are refused above this size: nothing the engine or the daemon sends comes near it.
constexpr size_t VYN_API_MESSAGE_MAX = 64u << 20;

struct vyn_apimessage {
    int32_t type;
    int32_t json_len;
    char *json;  // a heap copy after unpacking, owned by whoever unpacked it
    int32_t status;
    char text[VYN_API_TEXT_SIZE];
};

void pack_apihdr(const vyn_apihdr *hdr, uint8_t out[VYN_API_HEADER_SIZE]);
void unpack_apihdr(const uint8_t in[VYN_API_HEADER_SIZE], vyn_apihdr *hdr);
// Bytes a message packs into: strlen(json) + 1 + 112.
size_t vyn_apimessage_packed_size(const vyn_apimessage *msg);
// Writes the packed layout (json_len is taken from the text) into out, which holds at least
// vyn_apimessage_packed_size bytes; returns that size.
size_t pack_apimessage(const vyn_apimessage *msg, uint8_t *out);
// Reads a packed message of size bytes; json becomes a new heap copy (free it with
// vyn_apimessage_free). -1 when the lengths inside do not fit size.
int unpack_apimessage(const uint8_t *in, size_t size, vyn_apimessage *msg);
void vyn_apimessage_free(vyn_apimessage *msg);

// Reads exactly size bytes, asking each time only for those still missing; returns the count
// read, short at end of file or on an error.
ssize_t readPayload(size_t size, void *buffer, int fd);
// Writes all of a buffer; false on a failed or short write.
bool vyn_api_write_all(int fd, const void *data, size_t size);
// Sends one reply: the header, then the packed {reply_type, json (or "{}"), status, text}.
// 0, or -1 after "[ERROR] IPC write failed " on standard output.
int sendApiResponse(int fd, int32_t reply_type, int32_t status, const char *text, const char *json);

// Whether a request type is one of the set, and whether it carries a message.
bool vyn_api_request_known(int32_t type);
bool vyn_api_request_has_message(int32_t type);
