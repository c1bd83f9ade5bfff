#include "vyn_offload.h"

#include <arpa/inet.h>

#include <cstring>

#include "vyn_alloc.h"
#include "vyn_binary.h"

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint32_t kIpv6Header = 40;
constexpr uint32_t kUdpHeader = 8;
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kCwr = 0x80;

// How vyn_offload_split_next makes its packets.
enum split_kind : uint8_t {
    COPY,     // the packet as it is
    FINISH,   // the packet with the checksum the device was to finish
    SEGMENT,  // the packets of a TCP or UDP super-packet
};

void store_csum(uint8_t *field, uint16_t folded) {
    memcpy(field, &folded, 2);
}

// The pseudo-header of a TCP or UDP checksum: the addresses, the protocol and the length of
// what the checksum covers. The sum is in memory order, so the protocol and the length enter
// as the two bytes they occupy there.
uint64_t pseudo_sum(const uint8_t *ip, bool v6, uint8_t proto, uint32_t l4_len) {
    const uint64_t sum = v6 ? vyn_csum_add(0, ip + 8, 32) : vyn_csum_add(0, ip + 12, 8);
    return sum + htons(proto) + htons(static_cast<uint16_t>(l4_len));
}

// The pseudo-header of an IPv6 packet's TCP or UDP checksum, taken toward the address at dst_at.
uint64_t pseudo_sum6(const uint8_t *ip, uint32_t dst_at, uint8_t proto, uint32_t l4_len) {
    const uint64_t sum = vyn_csum_add(vyn_csum_add(0, ip + 8, 16), ip + dst_at, 16);
    return sum + htons(proto) + htons(static_cast<uint16_t>(l4_len));
}

// Where the destination of the pseudo-header lies in an IPv6 packet whose extension headers
// end at l4. A routing header with segments left names the final destination, which the
// checksum is taken toward: the last address of types 0 and 2, the first of a segment routing
// header's list (it lists the segments backwards). Otherwise the header's own destination.
uint32_t final_destination6(const uint8_t *pkt, uint32_t l4) {
    constexpr uint8_t kHopByHop = 0, kRouting = 43, kDestOptions = 60;
    uint8_t next = pkt[6];
    uint32_t off = kIpv6Header;
    while (off + 8 <= l4 && (next == kHopByHop || next == kRouting || next == kDestOptions)) {
        const uint32_t len = (pkt[off + 1] + 1u) * 8u;
        if (off + len > l4) break;
        if (next == kRouting && pkt[off + 3] != 0) {
            const uint8_t type = pkt[off + 2];
            const uint32_t addresses = (len - 8) / 16;
            if ((type == 0 || type == 2) && addresses > 0) return off + 8 + (addresses - 1) * 16;
            if (type == 4 && addresses > 0) return off + 8;
        }
        next = pkt[off];
        off += len;
    }
    return 24;
}

// Completes the checksum at field over data: the complement of the folded sum, where a sum of
// zero travels as its other form (UDP reads a zero field as "no checksum").
void finish_csum(uint8_t *field, uint64_t sum) {
    const uint16_t c = static_cast<uint16_t>(~vyn_csum_fold(sum));
    store_csum(field, c == 0 ? 0xffff : c);
}

void ipv4_header_csum(uint8_t *ip, uint32_t ihl) {
    ip[10] = ip[11] = 0;
    store_csum(ip + 10, static_cast<uint16_t>(~vyn_csum_fold(vyn_csum_add(0, ip, ihl))));
}

int refuse(vyn_drop_reason *why, vyn_drop_reason reason) {
    if (why != nullptr) *why = reason;
    return -1;
}

}  // namespace

uint64_t vyn_csum_add(uint64_t sum, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    // Two accumulators of 32-bit halves: 2^16 = 1 in ones' complement arithmetic, so the sum
    // of 32-bit words folds to the sum of 16-bit ones, and 64 bits hold any packet's.
    uint64_t a = 0, b = 0;
    while (n >= 16) {
        uint64_t x, y;
        memcpy(&x, p, 8);
        memcpy(&y, p + 8, 8);
        a += (x & 0xffffffffu) + (x >> 32);
        b += (y & 0xffffffffu) + (y >> 32);
        p += 16;
        n -= 16;
    }
    while (n >= 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        a += w;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        b += w;
        p += 2;
        n -= 2;
    }
    // A last odd byte is the first byte of a word whose second byte is zero.
    if (n == 1) a += *p;
    const uint64_t s = a + b;
    const uint64_t total = sum + s;
    return total + (total < s ? 1 : 0);
}

uint16_t vyn_csum_fold(uint64_t sum) {
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffffu) + (sum >> 16);
    sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Splitting --------------------------------------------------------------------------------

int vyn_offload_split_start(vyn_split *s, const vyn_vnet_hdr *h, const uint8_t *pkt, uint32_t len,
                            uint32_t mtu, vyn_drop_reason *why) {
    memset(s, 0, sizeof(*s));
    s->pkt = pkt;
    s->len = len;
    s->count = 1;
    if (len == 0 || len > VYN_OFFLOAD_PACKET_MAX) return refuse(why, VYN_DROP_TOO_LARGE);
    const uint8_t gso = h->gso_type & static_cast<uint8_t>(~VYN_VNET_GSO_ECN);
    const bool partial = (h->flags & VYN_VNET_F_NEEDS_CSUM) != 0;
    if (gso == VYN_VNET_GSO_NONE) {
        if (len > mtu) return refuse(why, VYN_DROP_TOO_LARGE);
        if (!partial) {
            s->kind = COPY;
            return 0;
        }
        // The device was to sum from csum_start to the end into the field, which holds the
        // pseudo-header's part already.
        if (h->csum_start >= len ||
            static_cast<uint32_t>(h->csum_start) + h->csum_offset + 2 > len) {
            return refuse(why, VYN_DROP_TRUNCATED);
        }
        s->kind = FINISH;
        s->l4 = h->csum_start;
        s->csum_at = static_cast<uint16_t>(h->csum_start + h->csum_offset);
        return 0;
    }

    const uint8_t version = pkt[0] >> 4;
    const bool v6 = version == 6;
    if (version != 4 && !v6) return refuse(why, VYN_DROP_NOT_IP);
    if ((gso == VYN_VNET_GSO_TCPV4 && v6) || (gso == VYN_VNET_GSO_TCPV6 && !v6)) {
        return refuse(why, VYN_DROP_NOT_IP);
    }
    if (gso == VYN_VNET_GSO_TCPV4 || gso == VYN_VNET_GSO_TCPV6) {
        s->proto = kTcp;
    } else if (gso == VYN_VNET_GSO_UDP_L4) {
        s->proto = kUdp;
    } else {
        return refuse(why, VYN_DROP_NOT_IP);
    }
    uint32_t l4;
    if (!v6) {
        const uint32_t ihl = (pkt[0] & 0x0fu) * 4u;
        if (ihl < 20 || len < ihl) return refuse(why, VYN_DROP_TRUNCATED);
        // Fragments are never segmented by the stack; a super-packet says what it carries.
        if (vyn_get_be16(pkt + 2) != len || (vyn_get_be16(pkt + 6) & 0x3fff) != 0 ||
            pkt[9] != s->proto) {
            return refuse(why, VYN_DROP_NOT_IP);
        }
        l4 = ihl;
    } else {
        if (len < kIpv6Header) return refuse(why, VYN_DROP_TRUNCATED);
        if (vyn_get_be16(pkt + 4) + kIpv6Header != len) return refuse(why, VYN_DROP_NOT_IP);
        // Extension headers lie between the fixed header and the one the checksum starts at;
        // they are copied into every packet as they are.
        l4 = partial ? h->csum_start : kIpv6Header;
        if (l4 < kIpv6Header || (l4 == kIpv6Header && pkt[6] != s->proto)) {
            return refuse(why, VYN_DROP_NOT_IP);
        }
    }
    if (partial && h->csum_start != l4) return refuse(why, VYN_DROP_NOT_IP);
    s->pseudo_dst = static_cast<uint16_t>(v6 ? final_destination6(pkt, l4) : 16);
    uint32_t l4_header = kUdpHeader;
    if (s->proto == kTcp) {
        if (l4 + 20 > len) return refuse(why, VYN_DROP_TRUNCATED);
        l4_header = (pkt[l4 + 12] >> 4) * 4u;
        if (l4_header < 20) return refuse(why, VYN_DROP_NOT_IP);
    }
    if (l4 + l4_header > len) return refuse(why, VYN_DROP_TRUNCATED);
    s->l4 = l4;
    s->headers = l4 + l4_header;
    uint32_t seg = h->gso_size;
    if (seg == 0) return refuse(why, VYN_DROP_NOT_IP);
    if (s->headers + seg > mtu) {
        // TCP may be cut anywhere; a UDP datagram is what its sender wrote and stays whole.
        if (s->proto == kUdp || s->headers >= mtu) return refuse(why, VYN_DROP_TOO_LARGE);
        seg = mtu - s->headers;
    }
    const uint32_t payload = len - s->headers;
    s->seg = seg;
    s->count = payload == 0 ? 1 : (payload + seg - 1) / seg;
    s->kind = SEGMENT;
    return 0;
}

uint32_t vyn_offload_split_next(vyn_split *s, uint8_t *out, uint32_t room) {
    if (s->next >= s->count) return 0;
    const uint32_t i = s->next++;
    const uint8_t *pkt = s->pkt;
    if (s->kind != SEGMENT) {
        if (s->len > room) return 0;
        memcpy(out, pkt, s->len);
        if (s->kind == FINISH) {
            uint8_t *field = out + s->csum_at;
            finish_csum(field, vyn_csum_add(0, out + s->l4, s->len - s->l4));
        }
        return s->len;
    }
    const uint32_t off = s->headers + i * s->seg;
    const uint32_t left = s->len - off;
    const uint32_t n = left < s->seg ? left : s->seg;
    const uint32_t total = s->headers + n;
    if (total > room) return 0;
    memcpy(out, pkt, s->headers);
    memcpy(out + s->headers, pkt + off, n);

    const bool v6 = (out[0] >> 4) == 6;
    if (!v6) {
        vyn_put_be16(out + 2, static_cast<uint16_t>(total));
        vyn_put_be16(out + 4, static_cast<uint16_t>(vyn_get_be16(pkt + 4) + i));
        ipv4_header_csum(out, (out[0] & 0x0fu) * 4u);
    } else {
        vyn_put_be16(out + 4, static_cast<uint16_t>(total - kIpv6Header));
    }
    uint8_t *l4 = out + s->l4;
    const uint32_t l4_len = total - s->l4;
    uint8_t *field;
    if (s->proto == kTcp) {
        vyn_put_be32(l4 + 4, vyn_get_be32(pkt + s->l4 + 4) + i * s->seg);
        // The stack's own segmentation: congestion window reduced is told once, with the
        // first packet; the end of the data and its push go with the last.
        if (i > 0) l4[13] &= static_cast<uint8_t>(~kCwr);
        if (i + 1 < s->count) l4[13] &= static_cast<uint8_t>(~(kFin | kPsh));
        field = l4 + 16;
    } else {
        vyn_put_be16(l4 + 4, static_cast<uint16_t>(l4_len));
        field = l4 + 6;
    }
    field[0] = field[1] = 0;
    const uint64_t pseudo = v6 ? pseudo_sum6(out, s->pseudo_dst, s->proto, l4_len)
                               : pseudo_sum(out, false, s->proto, l4_len);
    finish_csum(field, vyn_csum_add(pseudo, l4, l4_len));
    return total;
}

// Coalescing -------------------------------------------------------------------------------

namespace {

constexpr int kFlows = 8;

// What the coalescer reads of a TCP segment.
struct tcp_info {
    bool v6;
    uint32_t l4;       // IP header length
    uint32_t headers;  // IP and TCP header length
    uint32_t payload;
    uint32_t seq;
    uint8_t flags;
    bool candidate;  // may begin or continue a run
};

struct held_flow {
    bool used;
    bool closed;  // a short or pushed segment ended the run
    bool v6;
    uint32_t l4;
    uint32_t headers;
    uint32_t len;  // packet bytes behind the header
    uint32_t next_seq;
    uint32_t seg;  // payload of the first segment
    uint32_t segments;
    uint64_t stamp;  // the oldest gives way when all are in use
    alignas(8) uint8_t buf[VYN_VNET_HDR_LEN + VYN_OFFLOAD_PACKET_MAX];
};

}  // namespace

struct vyn_coalescer {
    vyn_coalesce_write_fn write;
    void *arg;
    uint64_t clock;
    held_flow flows[kFlows];
};

namespace {

// Reads a TCP segment of IPv4 (no options, no fragment) or IPv6 (no extension header) whose
// lengths agree with len; false for anything else.
bool read_tcp(const uint8_t *p, uint32_t len, tcp_info *t) {
    if (len < 20) return false;
    const uint8_t version = p[0] >> 4;
    if (version == 4) {
        if (p[9] != kTcp || (p[0] & 0x0f) != 5 || vyn_get_be16(p + 2) != len) return false;
        t->v6 = false;
        t->l4 = 20;
    } else if (version == 6) {
        if (len < kIpv6Header || p[6] != kTcp || vyn_get_be16(p + 4) + kIpv6Header != len)
            return false;
        t->v6 = true;
        t->l4 = kIpv6Header;
    } else {
        return false;
    }
    if (t->l4 + 20 > len) return false;
    const uint32_t thl = (p[t->l4 + 12] >> 4) * 4u;
    if (thl < 20 || t->l4 + thl > len) return false;
    t->headers = t->l4 + thl;
    t->payload = len - t->headers;
    t->seq = vyn_get_be32(p + t->l4 + 4);
    t->flags = p[t->l4 + 13];
    const bool fragment = !t->v6 && (vyn_get_be16(p + 6) & 0x3fff) != 0;
    t->candidate = !fragment && t->payload > 0 && (t->flags & ~kPsh) == kAck;
    return true;
}

// The run's segments are written as one packet and lose their own checksums, which would
// hide one that arrived damaged: a segment joins only with correct ones.
bool checksums_valid(const uint8_t *p, const tcp_info &t, uint32_t len) {
    if (!t.v6 && vyn_csum_fold(vyn_csum_add(0, p, 20)) != 0xffff) return false;
    const uint32_t l4_len = len - t.l4;
    return vyn_csum_fold(vyn_csum_add(pseudo_sum(p, t.v6, kTcp, l4_len), p + t.l4, l4_len)) ==
           0xffff;
}

bool same_flow(const held_flow &f, const uint8_t *p, const tcp_info &t) {
    const uint8_t *h = f.buf + VYN_VNET_HDR_LEN;
    if (f.v6 != t.v6) return false;
    const bool addresses = t.v6 ? memcmp(h + 8, p + 8, 32) == 0 : memcmp(h + 12, p + 12, 8) == 0;
    return addresses && memcmp(h + f.l4, p + t.l4, 4) == 0;
}

// Whether the segment continues the flow's run: next in sequence, the same acknowledgement,
// flags, options and IP fields, no larger than the run's segments, and room left.
bool continues(const held_flow &f, const uint8_t *p, const tcp_info &t) {
    if (f.closed || f.headers != t.headers || t.seq != f.next_seq || t.payload > f.seg) {
        return false;
    }
    if (f.len + t.payload > VYN_OFFLOAD_PACKET_MAX || f.segments >= VYN_OFFLOAD_MAX_SEGMENTS) {
        return false;
    }
    const uint8_t *h = f.buf + VYN_VNET_HDR_LEN;
    if (t.v6) {
        // Version, traffic class and flow label; hop limit.
        if (memcmp(h, p, 4) != 0 || h[7] != p[7]) return false;
    } else {
        // Type of service; fragment bits; time to live.
        if (h[1] != p[1] || memcmp(h + 6, p + 6, 3) != 0) return false;
    }
    const uint8_t *ht = h + f.l4;
    const uint8_t *pt = p + t.l4;
    if (memcmp(ht + 8, pt + 8, 4) != 0) return false;  // acknowledgement
    if ((ht[13] & ~kPsh) != (pt[13] & ~kPsh)) return false;
    return memcmp(ht + 20, pt + 20, t.headers - t.l4 - 20) == 0;  // options
}

void write_single(vyn_coalescer *c, uint8_t *pkt, uint32_t len) {
    uint8_t *hdr = pkt - VYN_VNET_HDR_LEN;
    memset(hdr, 0, VYN_VNET_HDR_LEN);
    c->write(c->arg, hdr, len + VYN_VNET_HDR_LEN);
}

void emit(vyn_coalescer *c, held_flow *f) {
    uint8_t *p = f->buf + VYN_VNET_HDR_LEN;
    vyn_vnet_hdr h{};
    if (f->segments > 1) {
        if (f->v6) {
            vyn_put_be16(p + 4, static_cast<uint16_t>(f->len - kIpv6Header));
        } else {
            vyn_put_be16(p + 2, static_cast<uint16_t>(f->len));
            ipv4_header_csum(p, 20);
        }
        // The device finishes the checksum of every segment it makes; the field holds the
        // pseudo-header's part, as a sending stack leaves it.
        store_csum(p + f->l4 + 16, vyn_csum_fold(pseudo_sum(p, f->v6, kTcp, f->len - f->l4)));
        h.flags = VYN_VNET_F_NEEDS_CSUM;
        h.gso_type = f->v6 ? VYN_VNET_GSO_TCPV6 : VYN_VNET_GSO_TCPV4;
        h.hdr_len = static_cast<uint16_t>(f->headers);
        h.gso_size = static_cast<uint16_t>(f->seg);
        h.csum_start = static_cast<uint16_t>(f->l4);
        h.csum_offset = 16;
    }
    memcpy(f->buf, &h, sizeof(h));
    f->used = false;
    c->write(c->arg, f->buf, f->len + VYN_VNET_HDR_LEN);
}

held_flow *find(vyn_coalescer *c, const uint8_t *p, const tcp_info &t) {
    for (held_flow &f : c->flows) {
        if (f.used && same_flow(f, p, t)) return &f;
    }
    return nullptr;
}

held_flow *free_slot(vyn_coalescer *c) {
    held_flow *oldest = nullptr;
    for (held_flow &f : c->flows) {
        if (!f.used) return &f;
        if (oldest == nullptr || f.stamp < oldest->stamp) oldest = &f;
    }
    emit(c, oldest);
    return oldest;
}

}  // namespace

vyn_coalescer *vyn_coalescer_create(vyn_heap *heap, vyn_coalesce_write_fn write, void *arg) {
    auto *c = static_cast<vyn_coalescer *>(vyn_heap_alloc(heap, sizeof(vyn_coalescer)));
    if (c == nullptr) return nullptr;
    c->write = write;
    c->arg = arg;
    c->clock = 0;
    for (held_flow &f : c->flows) f.used = false;
    return c;
}

void vyn_coalescer_free(vyn_heap *heap, vyn_coalescer *c) {
    if (c != nullptr) vyn_heap_free(heap, c);
}

void vyn_coalescer_add(vyn_coalescer *c, uint8_t *pkt, uint32_t len) {
    tcp_info t{};
    if (!read_tcp(pkt, len, &t)) {
        write_single(c, pkt, len);
        return;
    }
    held_flow *f = find(c, pkt, t);
    if (!t.candidate || !checksums_valid(pkt, t, len)) {
        if (f != nullptr) emit(c, f);
        write_single(c, pkt, len);
        return;
    }
    if (f != nullptr && continues(*f, pkt, t)) {
        memcpy(f->buf + VYN_VNET_HDR_LEN + f->len, pkt + t.headers, t.payload);
        f->len += t.payload;
        f->next_seq += t.payload;
        f->segments++;
        uint8_t *flags = f->buf + VYN_VNET_HDR_LEN + f->l4 + 13;
        *flags |= static_cast<uint8_t>(t.flags & kPsh);
        // A short segment is the last of what its sender had; a pushed one asks to be
        // delivered now.
        if (t.payload < f->seg || (t.flags & kPsh) != 0) f->closed = true;
        return;
    }
    if (f != nullptr) {
        emit(c, f);
    } else {
        f = free_slot(c);
    }
    memcpy(f->buf + VYN_VNET_HDR_LEN, pkt, len);
    f->used = true;
    f->closed = (t.flags & kPsh) != 0;
    f->v6 = t.v6;
    f->l4 = t.l4;
    f->headers = t.headers;
    f->len = len;
    f->next_seq = t.seq + t.payload;
    f->seg = t.payload;
    f->segments = 1;
    f->stamp = ++c->clock;
}

void vyn_coalescer_flush(vyn_coalescer *c) {
    // Oldest first: the order the runs began in.
    for (;;) {
        held_flow *oldest = nullptr;
        for (held_flow &f : c->flows) {
            if (f.used && (oldest == nullptr || f.stamp < oldest->stamp)) oldest = &f;
        }
        if (oldest == nullptr) return;
        emit(c, oldest);
    }
}
