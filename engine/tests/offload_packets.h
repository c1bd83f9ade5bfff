// Packets for the offload tests: TCP and UDP over IPv4 and IPv6 with correct lengths and
// checksums (a plain RFC 1071 reference, not the engine's sums), the super-packets a tun device
// with offloads hands over, and checks of what comes out.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vyn_offload.h"

namespace offload_packets {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80;

inline uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2);
}
inline void set16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void set32(uint8_t *p, uint32_t v) {
    set16(p, v >> 16);
    set16(p + 2, v & 0xffff);
}

// RFC 1071, word by word in network order.
inline uint32_t ref_sum(const uint8_t *p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

inline bool is_v6(const Bytes &p) {
    return (p[0] >> 4) == 6;
}
// An IPv6 packet here carries at most one extension header: a routing header.
inline bool routed6(const Bytes &p) {
    return is_v6(p) && p[6] == 43;
}
inline size_t l4_of(const Bytes &p) {
    if (routed6(p)) return 40 + (p[41] + 1u) * 8u;
    return is_v6(p) ? 40 : (p[0] & 0x0f) * 4u;
}
inline uint8_t proto_of(const Bytes &p) {
    if (routed6(p)) return p[40];
    return is_v6(p) ? p[6] : p[9];
}

inline uint32_t pseudo(const Bytes &p, uint32_t l4_len) {
    uint8_t ph[40] = {0};
    size_t n;
    if (is_v6(p)) {
        memcpy(ph, &p[8], 16);
        // With segments left, the final destination: the one address of a type 2 header, the
        // first of a segment routing header's list; both right behind its first 8 bytes.
        memcpy(ph + 16, routed6(p) && p[43] != 0 ? &p[48] : &p[24], 16);
        set32(ph + 32, l4_len);
        ph[39] = proto_of(p);
        n = 40;
    } else {
        memcpy(ph, &p[12], 8);
        ph[9] = proto_of(p);
        set16(ph + 10, l4_len);
        n = 12;
    }
    return ref_sum(ph, n);
}

inline bool l4_checksum_ok(const Bytes &p) {
    const size_t l4 = l4_of(p);
    if (proto_of(p) == 17 && be16(&p[l4 + 6]) == 0) return false;  // we always send one
    return ref_sum(&p[l4], p.size() - l4, pseudo(p, static_cast<uint32_t>(p.size() - l4))) ==
           0xffff;
}

inline bool ipv4_checksum_ok(const Bytes &p) {
    return ref_sum(p.data(), l4_of(p)) == 0xffff;
}

// Sets the TCP or UDP checksum (and the IPv4 header's) with the reference sums.
inline void seal(Bytes &p) {
    const size_t l4 = l4_of(p);
    if (!is_v6(p)) {
        p[10] = p[11] = 0;
        set16(&p[10], ~ref_sum(p.data(), l4) & 0xffff);
    }
    uint8_t *field = &p[l4 + (proto_of(p) == 6 ? 16 : 6)];
    field[0] = field[1] = 0;
    const uint32_t c =
        ~ref_sum(&p[l4], p.size() - l4, pseudo(p, static_cast<uint32_t>(p.size() - l4))) & 0xffff;
    set16(field, c == 0 ? 0xffff : c);
}

struct Flow {
    bool v6 = false;
    uint8_t proto = 6;
    uint16_t sport = 40000, dport = 5201;
    int option_bytes = 12;  // TCP options (a timestamp, padded)
    uint32_t ts = 77;
    uint8_t to = 2;  // from 10.7.0.1 (fd07::1) to 10.7.0.<to> (fd07::<to>)
    // IPv6: a routing header of this type (2, or 4 for segment routing) with one segment left,
    // whose final destination is fd07::99; none when 0xff.
    uint8_t routing = 0xff;
};

inline Flow tcp4() {
    return Flow{};
}
inline Flow tcp6() {
    Flow f;
    f.v6 = true;
    f.option_bytes = 0;
    return f;
}
inline Flow udp4() {
    Flow f;
    f.proto = 17;
    return f;
}
inline Flow udp6() {
    Flow f = udp4();
    f.v6 = true;
    return f;
}

inline Bytes payload_bytes(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
    return b;
}

// One packet of the flow with the payload; lengths and checksums correct.
inline Bytes packet(const Flow &f, uint32_t seq, const Bytes &payload, uint8_t flags = ACK,
                    uint16_t id = 0x1234) {
    const size_t routing = !f.v6 || f.routing == 0xff ? 0 : f.routing == 2 ? 24 : 40;
    const size_t l3 = (f.v6 ? 40 : 20) + routing;
    const size_t l4h = f.proto == 6 ? 20 + f.option_bytes : 8;
    Bytes p(l3 + l4h + payload.size(), 0);
    if (f.v6) {
        p[0] = 0x60;
        p[1] = 0x01;  // a traffic class bit and a flow label, kept as they are
        p[3] = 0x42;
        set16(&p[4], static_cast<uint32_t>(p.size() - 40));
        p[6] = routing != 0 ? 43 : f.proto;
        p[7] = 64;
        inet_pton(AF_INET6, "fd07::1", &p[8]);
        inet_pton(AF_INET6, "fd07::", &p[24]);
        p[39] = f.to;
        if (routing != 0) {
            uint8_t *r = &p[40];
            r[0] = f.proto;
            r[1] = static_cast<uint8_t>(routing / 8 - 1);
            r[2] = f.routing;
            r[3] = 1;                      // segments left
            if (f.routing == 4) r[4] = 1;  // last entry: two segments
            inet_pton(AF_INET6, "fd07::99", r + 8);
            if (f.routing == 4) memcpy(r + 24, &p[24], 16);  // the segment now in the header
        }
    } else {
        p[0] = 0x45;
        set16(&p[2], static_cast<uint32_t>(p.size()));
        set16(&p[4], id);
        p[6] = 0x40;  // don't fragment
        p[8] = 64;
        p[9] = f.proto;
        inet_pton(AF_INET, "10.7.0.1", &p[12]);
        inet_pton(AF_INET, "10.7.0.0", &p[16]);
        p[19] = f.to;
    }
    uint8_t *t = &p[l3];
    set16(t, f.sport);
    set16(t + 2, f.dport);
    if (f.proto == 6) {
        set32(t + 4, seq);
        set32(t + 8, 5000);
        t[12] = static_cast<uint8_t>((l4h / 4) << 4);
        t[13] = flags;
        set16(t + 14, 502);
        for (int i = 0; i < f.option_bytes; i++) t[20 + i] = 1;  // no-ops
        if (f.option_bytes >= 12) {
            t[22] = 8;
            t[23] = 10;
            set32(t + 24, f.ts);
            set32(t + 28, 99);
        }
    } else {
        set16(t + 4, static_cast<uint32_t>(p.size() - l3));
    }
    std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(l3 + l4h));
    seal(p);
    return p;
}

// What the stack hands over for a super-packet: the checksum field holds the pseudo-header's
// part only (without the length, as for segmentation), the header names the segment size.
inline Bytes super_packet(const Flow &f, const Bytes &payload, uint16_t gso_size, uint8_t flags,
                          vyn_vnet_hdr *h) {
    Bytes p = packet(f, 1000, payload, flags);
    const size_t l4 = l4_of(p);
    uint8_t *field = &p[l4 + (f.proto == 6 ? 16 : 6)];
    set16(field, pseudo(p, 0));
    *h = {};
    h->flags = VYN_VNET_F_NEEDS_CSUM;
    h->gso_type = f.proto == 17 ? VYN_VNET_GSO_UDP_L4
                  : f.v6        ? VYN_VNET_GSO_TCPV6
                                : VYN_VNET_GSO_TCPV4;
    h->gso_size = gso_size;
    h->hdr_len = static_cast<uint16_t>(l4 + (f.proto == 6 ? 20 + f.option_bytes : 8));
    h->csum_start = static_cast<uint16_t>(l4);
    h->csum_offset = f.proto == 6 ? 16 : 6;
    return p;
}

inline std::vector<Bytes> split_all(const vyn_vnet_hdr &h, const Bytes &p, uint32_t mtu,
                                    vyn_drop_reason *why = nullptr) {
    vyn_split s;
    vyn_drop_reason reason = VYN_DROP_REASONS;
    std::vector<Bytes> out;
    if (vyn_offload_split_start(&s, &h, p.data(), static_cast<uint32_t>(p.size()), mtu, &reason) !=
        0) {
        if (why != nullptr) *why = reason;
        return out;
    }
    Bytes buf(mtu + 64);
    while (uint32_t n = vyn_offload_split_next(&s, buf.data(), static_cast<uint32_t>(buf.size()))) {
        out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
}

inline size_t headers_of(const Bytes &p) {
    const size_t l4 = l4_of(p);
    return l4 + (proto_of(p) == 6 ? (p[l4 + 12] >> 4) * 4u : 8u);
}

}  // namespace offload_packets
