// Records of the instance command pipe.
#include "vyn_command_pipe.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Copies field by field with memcpy, so the byte buffer needs no alignment.
void pack_apihdr(const vyn_apihdr *hdr, uint8_t out[VYN_API_HEADER_SIZE]) {
    memcpy(out, &hdr->type, 4);
    memcpy(out + 4, &hdr->size, 4);
}

void unpack_apihdr(const uint8_t in[VYN_API_HEADER_SIZE], vyn_apihdr *hdr) {
    memcpy(&hdr->type, in, 4);
    memcpy(&hdr->size, in + 4, 4);
}

// A null json counts as the empty text. For "{}" the size is 2 + 1 + 112 = 115.
size_t vyn_apimessage_packed_size(const vyn_apimessage *msg) {
    return strlen(msg->json ? msg->json : "") + 1 + VYN_API_MESSAGE_FIXED;
}

// Ignores the json_len field of msg and measures the text again, so the written length always fits
// the bytes that follow.
size_t pack_apimessage(const vyn_apimessage *msg, uint8_t *out) {
    const char *json = msg->json ? msg->json : "";
    const auto json_len = static_cast<int32_t>(strlen(json) + 1);
    memcpy(out, &msg->type, 4);
    memcpy(out + 4, &json_len, 4);
    memcpy(out + 8, json, static_cast<size_t>(json_len));
    memcpy(out + 8 + json_len, &msg->status, 4);
    // Going through a zeroed buffer cuts the text to 99 bytes plus a zero and keeps stray bytes
    // after its end out of the pipe.
    char text[VYN_API_TEXT_SIZE] = {};
    memcpy(text, msg->text, strnlen(msg->text, sizeof text - 1));
    memcpy(out + 12 + json_len, text, sizeof text);
    return static_cast<size_t>(json_len) + VYN_API_MESSAGE_FIXED;
}

int unpack_apimessage(const uint8_t *in, size_t size, vyn_apimessage *msg) {
    // Clearing first leaves json null on every failure, so vyn_apimessage_free can be called
    // whatever the result.
    memset(msg, 0, sizeof *msg);
    if (size < VYN_API_MESSAGE_FIXED) return -1;
    memcpy(&msg->type, in, 4);
    memcpy(&msg->json_len, in + 4, 4);
    // The JSON length must account for exactly what the fixed part leaves: size 115 accepts
    // json_len 3 and nothing else. The sign is tested first, since a negative value would turn
    // huge in the cast.
    if (msg->json_len < 0 || static_cast<size_t>(msg->json_len) != size - VYN_API_MESSAGE_FIXED)
        return -1;
    // A zero length is reported but still accepted; json becomes an empty string.
    if (msg->json_len == 0) printf("ERROR Len is msg->json :%d\n", msg->json_len);
    const auto n = static_cast<size_t>(msg->json_len);
    msg->json = static_cast<char *>(malloc(n + 1));
    if (msg->json == nullptr) return -1;
    memcpy(msg->json, in + 8, n);
    msg->json[n] = '\0';  // a text without its zero still ends here
    memcpy(&msg->status, in + 8 + n, 4);
    memcpy(msg->text, in + 12 + n, sizeof msg->text);
    msg->text[sizeof msg->text - 1] = '\0';
    return 0;
}

void vyn_apimessage_free(vyn_apimessage *msg) {
    free(msg->json);
    // Resetting the pointer makes a second call harmless.
    msg->json = nullptr;
}

ssize_t readPayload(size_t size, void *buffer, int fd) {
    size_t got = 0;
    while (got < size) {
        const ssize_t r = read(fd, static_cast<uint8_t *>(buffer) + got, size - got);
        // A signal that interrupts the read before any data arrives is not an error, so the read
        // is repeated.
        if (r < 0 && errno == EINTR) continue;
        // End of file and errors both stop here, so callers compare the result with size; it is
        // never negative.
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool vyn_api_write_all(int fd, const void *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t w = write(fd, static_cast<const uint8_t *>(data) + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

int sendApiResponse(int fd, int32_t reply_type, int32_t status, const char *text,
                    const char *json) {
    vyn_apimessage msg{};
    msg.type = reply_type;
    msg.json = const_cast<char *>(json ? json : "{}");
    msg.status = status;
    if (text) memcpy(msg.text, text, strnlen(text, sizeof msg.text - 1));
    const size_t n = vyn_apimessage_packed_size(&msg);
    // Header and message share one buffer, so they go out in order through a single
    // vyn_api_write_all call.
    auto *buf = static_cast<uint8_t *>(malloc(VYN_API_HEADER_SIZE + n));
    if (buf == nullptr) {
        printf("[ERROR] IPC write failed ");
        fflush(stdout);
        return -1;
    }
    const vyn_apihdr hdr{reply_type, static_cast<int32_t>(n)};
    pack_apihdr(&hdr, buf);
    pack_apimessage(&msg, buf + VYN_API_HEADER_SIZE);
    const bool ok = vyn_api_write_all(fd, buf, VYN_API_HEADER_SIZE + n);
    free(buf);
    if (!ok) {
        printf("[ERROR] IPC write failed ");
        fflush(stdout);
        return -1;
    }
    return 0;
}

bool vyn_api_request_known(int32_t type) {
    // The odd test rejects reply types, which lie in the same range: 3 is known, 4 is not.
    return type >= VYN_API_STOP && type <= VYN_API_GET_ROUTE_INFO_LENGTH && (type & 1) == 1;
}

bool vyn_api_request_has_message(int32_t type) {
    // These types consist of a header alone; every other known type has a message, and unknown
    // types give false.
    switch (type) {
        case VYN_API_STOP:
        case VYN_API_GET_JSON_CONFIG:
        case VYN_API_GET_VERSION_CONFIG:
        case VYN_API_GET_JSON_CONFIG_LENGTH:
        case VYN_API_GET_NODE_INFO_LENGTH:
        case VYN_API_GET_ROUTE_INFO_LENGTH:
            return false;
        default:
            return vyn_api_request_known(type);
    }
}
