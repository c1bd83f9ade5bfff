// Segmentation offload: super-packets from the tun device cut into packets of the tunnel MTU,
// and segments from peers coalesced for the device. Checksums and lengths are checked against
// a plain reference implementation here, not the engine's own sums.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "offload_packets.h"
#include "vyn_alloc.h"
#include "vyn_offload.h"

namespace {

using namespace offload_packets;

// Takes the flow by value, so the caller's flow keeps its setting. The type takes effect in
// packet() only for IPv6 flows, where 2 adds a 24-byte routing header and any other value but 0xff
// adds 40 bytes.
Flow routed(Flow f, uint8_t type) {
    f.routing = type;
    return f;
}

// One super-packet and how it must be cut: packets is the expected count, worked out by hand from
// payload, gso_size and mtu so that the engine's own arithmetic is not trusted for it.
struct SplitCase {
    const char *name;
    Flow flow;
    size_t payload;
    uint16_t gso_size;
    uint32_t mtu;
    uint8_t flags;
    size_t packets;
};

// The count is the payload over the segment size, rounded up. The first case has 52 header bytes,
// so 1228 fills the MTU of 1280 exactly, and 64000 / 1228 gives 53. In the third case 1400 does
// not fit, the MTU leaves 1228, and 4000 / 1228 gives 4. Segment routing makes 88 header bytes, so
// 1150 fits where 1200 would not. The coalescing round trip below runs over this table too: a
// plain TCP case added here must also fit into one joined write.
const SplitCase kSplits[] = {
    {"tcp4 64 KiB at its segment size", tcp4(), 64000, 1228, 1280, ACK | PSH, 53},
    {"tcp6 odd length, one byte last", tcp6(), 3001, 1000, 1280, ACK, 4},
    {"tcp4 cut below a segment size the MTU cannot carry", tcp4(), 4000, 1400, 1280, ACK, 4},
    {"tcp4 cwr on the first, fin and push on the last", tcp4(), 2500, 1000, 1280,
     ACK | PSH | FIN | CWR, 3},
    {"tcp6 smaller than one segment", tcp6(), 500, 1000, 1280, ACK, 1},
    {"udp4 datagrams, an odd one last", udp4(), 1200 * 5 + 7, 1200, 1280, 0, 6},
    {"udp6 datagrams", udp6(), 2401, 1200, 1280, 0, 3},
    // The checksum is taken toward the final destination that the routing header names.
    {"tcp6 with a type 2 routing header", routed(tcp6(), 2), 3001, 1000, 1280, ACK, 4},
    {"udp6 with a segment routing header", routed(udp6(), 4), 2401, 1150, 1280, 0, 3},
};

// Cuts each super-packet, checks every piece as a packet in its own right, then strips the headers
// and joins the payloads again, so that lost, repeated or swapped bytes show up against the input.
TEST(OffloadSplit, CutsSuperPacketsIntoCompletePacketsOfTheMtu) {
    for (const SplitCase &c : kSplits) {
        SCOPED_TRACE(c.name);
        const Bytes data = payload_bytes(c.payload, 3);
        vyn_vnet_hdr h;
        const Bytes in = super_packet(c.flow, data, c.gso_size, c.flags, &h);
        const std::vector<Bytes> out = split_all(h, in, c.mtu);
        ASSERT_EQ(out.size(), c.packets);
        const size_t headers = headers_of(in);
        // Taken from the first piece and not from gso_size, since the MTU may force smaller
        // segments (1228 instead of 1400). The sequence numbers below advance by this size.
        const size_t seg = out[0].size() - headers;
        Bytes joined;
        for (size_t k = 0; k < out.size(); k++) {
            SCOPED_TRACE(k);
            const Bytes &p = out[k];
            EXPECT_LE(p.size(), c.mtu);
            const size_t l4 = l4_of(p);
            if (c.flow.v6) {
                EXPECT_EQ(be16(&p[4]), p.size() - 40);
            } else {
                EXPECT_EQ(be16(&p[2]), p.size());
                // super_packet() leaves the id at packet()'s default of 0x1234, from which the
                // pieces count up: the third one carries 0x1236.
                EXPECT_EQ(be16(&p[4]), 0x1234 + k);  // an id of its own
                EXPECT_TRUE(ipv4_checksum_ok(p));
            }
            EXPECT_TRUE(l4_checksum_ok(p));
            // Addresses, ports, acknowledgement and options as in the super-packet.
            EXPECT_EQ(memcmp(&p[c.flow.v6 ? 8 : 12], &in[c.flow.v6 ? 8 : 12], c.flow.v6 ? 32 : 8),
                      0);
            EXPECT_EQ(memcmp(&p[l4], &in[l4], 4), 0);
            if (c.flow.proto == 6) {
                // super_packet() starts at sequence number 1000, so with segments of 1228 the
                // second piece must carry 2228.
                EXPECT_EQ(be32(&p[l4 + 4]), 1000 + k * seg);
                EXPECT_EQ(memcmp(&p[l4 + 8], &in[l4 + 8], 4), 0);
                EXPECT_EQ(memcmp(&p[l4 + 20], &in[l4 + 20], headers - l4 - 20), 0);
                const uint8_t flags = p[l4 + 13];
                const bool last = k + 1 == out.size();
                // FIN and PSH speak about the end of the data, so an earlier piece must not show
                // them; CWR is a one-time signal and belongs to the first piece alone. With a
                // single piece, k is both first and last and keeps them all.
                EXPECT_EQ(flags & (FIN | PSH), last ? c.flags & (FIN | PSH) : 0);
                EXPECT_EQ(flags & CWR, k == 0 ? c.flags & CWR : 0);
            } else {
                EXPECT_EQ(be16(&p[l4 + 4]), p.size() - l4);
                // A datagram's size has meaning to its receiver, so unlike a TCP segment it must
                // be exactly gso_size; only the last may be shorter.
                if (k + 1 < out.size()) {
                    EXPECT_EQ(p.size() - headers, c.gso_size);
                }
            }
            joined.insert(joined.end(), p.begin() + static_cast<long>(headers), p.end());
        }
        EXPECT_EQ(joined, data);
    }
}

// Builds a finished packet, puts it through once as it is and once with its checksum left half
// done, and expects the same bytes both times. The odd lengths cover the padded last byte of the
// sum, the empty segment a sum over the header alone.
TEST(OffloadSplit, SinglePacketsLeaveWithTheirChecksumFinishedOrUntouched) {
    struct Case {
        const char *name;
        Flow flow;
        size_t payload;
    };
    const Case cases[] = {{"udp4", udp4(), 333}, {"tcp6", tcp6(), 901}, {"tcp4 empty", tcp4(), 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes whole = packet(c.flow, 1000, payload_bytes(c.payload, 9), ACK);
        // Untouched without the checksum flag.
        vyn_vnet_hdr none{};
        std::vector<Bytes> out = split_all(none, whole, 1280);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], whole);
        // Finished where the stack left it to the device: the field holds the pseudo-header's
        // part with the length.
        Bytes partial = whole;
        const size_t l4 = l4_of(partial);
        const size_t at = l4 + (c.flow.proto == 6 ? 16 : 6);
        // super_packet() passes 0 as the length because its pieces will have lengths of their own.
        // This packet stays whole, so its length is already final and part of the sum.
        set16(&partial[at], pseudo(partial, static_cast<uint32_t>(partial.size() - l4)));
        vyn_vnet_hdr h{};
        h.flags = VYN_VNET_F_NEEDS_CSUM;
        h.csum_start = static_cast<uint16_t>(l4);
        h.csum_offset = static_cast<uint16_t>(at - l4);
        out = split_all(h, partial, 1280);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(l4_checksum_ok(out[0]));
        // Stricter than a valid checksum: nothing else in the packet may have changed either.
        EXPECT_EQ(out[0], whole);
    }
}

// Each case takes a well-formed input and spoils one thing, so that the reported reason can be
// tied to it.
TEST(OffloadSplit, RefusesWhatItCannotCutFaithfully) {
    const Bytes data = payload_bytes(3000, 1);
    vyn_vnet_hdr h4, h6, hu;
    const Bytes p4 = super_packet(tcp4(), data, 1000, ACK, &h4);
    const Bytes p6 = super_packet(tcp6(), data, 1000, ACK, &h6);
    const Bytes pu = super_packet(udp4(), data, 1000, 0, &hu);
    auto check = [](const char *name, vyn_vnet_hdr h, const Bytes &p, uint32_t mtu,
                    vyn_drop_reason want) {
        SCOPED_TRACE(name);
        // split_all() sets the reason only when the start is refused. A start that succeeds but
        // yields no packets would leave this value in place and fail the second expectation.
        vyn_drop_reason why = VYN_DROP_REASONS;
        EXPECT_TRUE(split_all(h, p, mtu, &why).empty());
        EXPECT_EQ(why, want);
    };
    vyn_vnet_hdr wrong_family = h4;
    wrong_family.gso_type = VYN_VNET_GSO_TCPV4;
    check("tcp4 segmentation of an IPv6 packet", wrong_family, p6, 1280, VYN_DROP_NOT_IP);
    // A datagram needs 1000 + 28 bytes, more than 900. TCP would be cut smaller here, but smaller
    // datagrams would change what the receiver reads, so the whole super-packet is refused.
    check("udp datagrams the MTU cannot carry", hu, pu, 900, VYN_DROP_TOO_LARGE);
    Bytes bad_len = p4;
    set16(&bad_len[2], static_cast<uint32_t>(bad_len.size() - 1));
    check("an IPv4 length that disagrees", h4, bad_len, 1280, VYN_DROP_NOT_IP);
    const Bytes cut(p4.begin(), p4.begin() + 30);
    Bytes cut_len = cut;
    // 30 bytes hold the IPv4 header and 10 bytes of TCP. The total length is made to agree, or the
    // packet would be refused for its length, as in the case above, and not for the short TCP
    // header.
    set16(&cut_len[2], 30);
    check("a TCP header cut short", h4, cut_len, 1280, VYN_DROP_TRUNCATED);
    vyn_vnet_hdr no_size = h4;
    no_size.gso_size = 0;
    check("no segment size", no_size, p4, 1280, VYN_DROP_NOT_IP);
    vyn_vnet_hdr plain{};
    // The packet has 3052 bytes and its header asks for no segmentation, so it may not be cut to
    // fit.
    check("a single packet over the MTU", plain, p4, 1280, VYN_DROP_TOO_LARGE);
    vyn_vnet_hdr beyond{};
    beyond.flags = VYN_VNET_F_NEEDS_CSUM;
    beyond.csum_start = 100;
    beyond.csum_offset = 16;
    // This makes 20 + 32 + 40 = 92 bytes, so a checksum start of 100 already lies past the end.
    const Bytes small = packet(tcp4(), 1, payload_bytes(40, 2));
    check("a checksum field beyond the packet", beyond, small, 1280, VYN_DROP_TRUNCATED);
}

// Coalescing ---------------------------------------------------------------------------------

struct Written {
    vyn_vnet_hdr h;
    Bytes packet;
};

// Records what the coalescer writes. The buffer begins with the vnet header and len counts it;
// both parts are copied out, so the tests can look at them after the callback has returned.
struct Capture {
    std::vector<Written> writes;
    static void write(void *arg, uint8_t *buf, uint32_t len) {
        Written w;
        memcpy(&w.h, buf, sizeof(w.h));
        w.packet.assign(buf + VYN_VNET_HDR_LEN, buf + len);
        static_cast<Capture *>(arg)->writes.push_back(std::move(w));
    }
};

// Gives each test a fresh coalescer that writes into cap. Packets go in through add(),
// vyn_coalescer_flush() pushes out the runs still held, and segments() turns each write back into
// packets to compare with what went in.
class Coalesce : public ::testing::Test {
  protected:
    void SetUp() override {
        heap = vyn_heap_create(64, 1);
        c = vyn_coalescer_create(heap, Capture::write, &cap);
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override {
        // The coalescer came from this heap and has to go back before the heap is released.
        vyn_coalescer_free(heap, c);
        vyn_heap_release(heap);
    }
    // Hands a packet over with the room in front that the coalescer may use.
    void add(const Bytes &p) {
        // The buffer is gone when add() returns, so these tests rely on the coalescer needing
        // nothing from it after the call.
        Bytes room(VYN_VNET_HDR_LEN + p.size());
        memcpy(room.data() + VYN_VNET_HDR_LEN, p.data(), p.size());
        vyn_coalescer_add(c, room.data() + VYN_VNET_HDR_LEN, static_cast<uint32_t>(p.size()));
    }
    // The packets the device makes of each write, as the stack would see them.
    std::vector<Bytes> segments(const Written &w) {
        if (w.h.gso_type == VYN_VNET_GSO_NONE) {
            EXPECT_EQ(w.h.flags, 0);
            return {w.packet};
        }
        // An MTU of 65535 leaves the cut to gso_size alone, as the device would do it.
        return split_all(w.h, w.packet, 65535);
    }
    vyn_heap *heap = nullptr;
    vyn_coalescer *c = nullptr;
    Capture cap;
};

// Round trip: a super-packet is cut, its pieces are coalesced, and the one write that results is
// cut again and must give the same pieces, with their ids, flags and checksums. The largest case,
// 53 segments in 64052 bytes, still fits into a single write.
TEST_F(Coalesce, JoinsWhatTheSplitCutAndCutsBackToTheSamePackets) {
    for (const SplitCase &sc : kSplits) {
        // A peer's run of plain segments: the cases without extra flags or extension headers
        // (segments behind extension headers go to the device one by one).
        if (sc.flow.proto != 6 || (sc.flags & (FIN | CWR)) != 0 || sc.flow.routing != 0xff) {
            continue;
        }
        SCOPED_TRACE(sc.name);
        cap.writes.clear();
        const Bytes data = payload_bytes(sc.payload, 5);
        vyn_vnet_hdr h;
        const Bytes whole = super_packet(sc.flow, data, sc.gso_size, sc.flags, &h);
        const std::vector<Bytes> cut = split_all(h, whole, sc.mtu);
        for (const Bytes &p : cut) add(p);
        vyn_coalescer_flush(c);
        ASSERT_EQ(cap.writes.size(), 1u);
        const Written &w = cap.writes[0];
        // A run of one has nothing to join, so it must leave as it came, its checksum already
        // complete.
        if (cut.size() == 1) {
            EXPECT_EQ(w.h.gso_type, VYN_VNET_GSO_NONE);
            EXPECT_EQ(w.packet, cut[0]);
            continue;
        }
        EXPECT_EQ(w.h.flags, VYN_VNET_F_NEEDS_CSUM);
        EXPECT_EQ(w.h.gso_type, sc.flow.v6 ? VYN_VNET_GSO_TCPV6 : VYN_VNET_GSO_TCPV4);
        // Measured on the pieces, since the MTU may have made them smaller than the case's
        // gso_size.
        EXPECT_EQ(w.h.gso_size, cut[0].size() - headers_of(cut[0]));
        EXPECT_EQ(w.h.hdr_len, headers_of(cut[0]));
        EXPECT_EQ(w.h.csum_start, l4_of(cut[0]));
        EXPECT_EQ(w.h.csum_offset, 16);
        if (!sc.flow.v6) {
            EXPECT_TRUE(ipv4_checksum_ok(w.packet));
        }
        // The field holds the pseudo-header's part: summing from csum_start to the end and
        // storing the complement completes a correct checksum.
        Bytes done = w.packet;
        const size_t l4 = l4_of(done);
        // The sum takes in the field itself and with it the pseudo-header's part. l4_checksum_ok()
        // counts the real TCP length, so this comes out right only if the coalescer put the joined
        // length into that part.
        set16(&done[l4 + 16], ~ref_sum(&done[l4], done.size() - l4) & 0xffff);
        EXPECT_TRUE(l4_checksum_ok(done));
        EXPECT_EQ(Bytes(w.packet.begin() + static_cast<long>(headers_of(w.packet)), w.packet.end()),
                  data);
        EXPECT_EQ(segments(w), cut);
    }
}

// Feeds short scripts of packets and checks two things: how they were grouped into writes, and
// that each TCP flow, cut back into packets, equals what was sent.
TEST_F(Coalesce, KeepsEachFlowInOrderAndJoinsOnlyWhatContinuesARun) {
    // Each step adds one packet: a flow letter (A and B TCP over IPv4, C TCP over IPv6, U UDP),
    // its payload length and what is special about it. Each write is named by its flow
    // letter and the number of segments it carries.
    struct Step {
        enum Kind { PLAIN, PUSH, FIN_, GAP, DAMAGED, OTHER_TS };
        Step(char f, size_t n, Kind k = PLAIN) : flow(f), len(n), kind(k) {}
        char flow;
        size_t len;
        Kind kind;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::string writes;
    };
    // A run has one segment size and only its last segment may be shorter, so 1000, 400, 1000
    // gives A2 A1: the short one joins and closes the run. A push likewise joins and closes it,
    // while a fin is kept out and follows alone. U1 A2 shows that UDP is written at once, ahead of
    // a run still held, and does not break that run.
    const Case cases[] = {
        {"two flows interleaved",
         {{'A', 1000}, {'B', 1000}, {'A', 1000}, {'B', 1000}, {'A', 1000}, {'B', 1000}},
         "A3 B3"},
        {"a gap in the sequence", {{'A', 1000}, {'A', 1000, Step::GAP}}, "A1 A1"},
        {"a push ends a run", {{'A', 1000}, {'A', 1000, Step::PUSH}, {'A', 1000}}, "A2 A1"},
        {"a short segment ends a run", {{'A', 1000}, {'A', 400}, {'A', 1000}}, "A2 A1"},
        {"a fin follows the run before it",
         {{'A', 1000}, {'A', 1000}, {'A', 1000, Step::FIN_}},
         "A2 A1"},
        {"another protocol passes at once", {{'A', 1000}, {'U', 300}, {'A', 1000}}, "U1 A2"},
        {"a damaged segment stays alone",
         {{'A', 1000}, {'A', 1000, Step::DAMAGED}, {'A', 1000}},
         "A1 A1 A1"},
        {"other options stay apart", {{'A', 1000}, {'A', 1000, Step::OTHER_TS}}, "A1 A1"},
        {"ipv6", {{'C', 1200}, {'C', 1200}, {'C', 17}}, "C3"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        cap.writes.clear();
        Flow fa, fb = tcp4(), fc = tcp6(), fu = udp4();
        fb.sport = 40001;
        uint32_t seq[3] = {100, 9000, 7};
        uint16_t id[3] = {10, 500, 0};
        std::vector<Bytes> sent[3];
        uint8_t seed = 0;
        for (const Step &s : tc.steps) {
            // U shares slot 2 with C but leaves its sequence number and sent list alone.
            const int i = s.flow == 'A' ? 0 : s.flow == 'B' ? 1 : 2;
            Flow f = s.flow == 'A' ? fa : s.flow == 'B' ? fb : s.flow == 'C' ? fc : fu;
            if (s.kind == Step::OTHER_TS) f.ts++;
            // Skips one sequence number: after 100 and 1000 bytes the next segment starts at 1101,
            // not 1100.
            if (s.kind == Step::GAP) seq[i] += 1;
            uint8_t flags = ACK;
            if (s.kind == Step::PUSH) flags |= PSH;
            if (s.kind == Step::FIN_) flags |= FIN;
            // Ids count up per flow, as a sender's stack and the split make them.
            Bytes p = packet(f, seq[i], payload_bytes(s.len, seed++), flags, id[i]++);
            // Flipped after packet() has sealed the checksum, so the TCP sum no longer matches.
            // Joining it would put a new checksum over the bad byte and hide the damage from the
            // receiver; it must arrive alone and still damaged, as the comparison with sent
            // checks.
            if (s.kind == Step::DAMAGED) p.back() ^= 0x40;
            if (s.flow != 'U') {
                seq[i] += static_cast<uint32_t>(s.len);
                sent[i].push_back(p);
            }
            add(p);
        }
        vyn_coalescer_flush(c);
        std::string names;
        std::vector<Bytes> seen[3];
        for (const Written &w : cap.writes) {
            const std::vector<Bytes> segs = segments(w);
            ASSERT_FALSE(segs.empty());
            const Bytes &first = segs[0];
            char letter = 'U';
            if (proto_of(first) == 6) {
                // Offset 20 is the TCP source port, since the IPv4 headers made here have no
                // options.
                letter = is_v6(first) ? 'C' : be16(&first[20]) == fb.sport ? 'B' : 'A';
                const int i = letter == 'A' ? 0 : letter == 'B' ? 1 : 2;
                seen[i].insert(seen[i].end(), segs.begin(), segs.end());
            }
            if (!names.empty()) names += ' ';
            names += letter + std::to_string(segs.size());
        }
        EXPECT_EQ(names, tc.writes);
        // What the device makes again is what the peer sent, packet for packet and in order
        // (a joined run's last segment carries the push of the run).
        for (int i = 0; i < 3; i++) EXPECT_EQ(seen[i], sent[i]) << "flow " << i;
    }
}

// Feeds unbroken runs whose ids and sequence numbers follow on, so that only a size limit can end
// a write.
TEST_F(Coalesce, AJoinedPacketStopsAtWhatOneWriteCarries) {
    struct Case {
        const char *name;
        size_t segment;
        int count;
        std::vector<size_t> runs;  // segments per write
    };
    // 54 segments of 1200 with 40 header bytes make 64840; one more would make 66040, beyond the
    // 65535 that the 16-bit IPv4 length can hold. With segments of 100 the length is no obstacle,
    // and the run stops at 64 segments instead.
    const Case cases[] = {
        {"the IPv4 length", 1200, 60, {54, 6}},
        {"the segment count", 100, 70, {64, 6}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        cap.writes.clear();
        Flow f = tcp4();
        f.option_bytes = 0;
        uint32_t seq = 1;
        for (int i = 0; i < tc.count; i++) {
            add(packet(f, seq, payload_bytes(tc.segment, static_cast<uint8_t>(i)), ACK,
                       static_cast<uint16_t>(i)));
            seq += static_cast<uint32_t>(tc.segment);
        }
        vyn_coalescer_flush(c);
        std::vector<size_t> runs;
        for (const Written &w : cap.writes) {
            EXPECT_LE(w.packet.size(), VYN_OFFLOAD_PACKET_MAX);
            runs.push_back(segments(w).size());
        }
        EXPECT_EQ(runs, tc.runs);
    }
}

// Interleaves twelve flows so that eleven other packets lie between two of the same flow. How the
// packets are grouped is left open, since making room for a flow may end another's run early; only
// each flow's content and order are checked.
TEST_F(Coalesce, MoreFlowsThanItHoldsLoseNothingAndKeepTheirOrder) {
    std::vector<Bytes> sent[12];
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 12; i++) {
            Flow f = tcp4();
            f.sport = static_cast<uint16_t>(41000 + i);
            const Bytes p =
                packet(f, 1 + 1000u * round, payload_bytes(1000, static_cast<uint8_t>(i)), ACK,
                       static_cast<uint16_t>(round));
            sent[i].push_back(p);
            add(p);
        }
    }
    vyn_coalescer_flush(c);
    std::vector<Bytes> seen[12];
    for (const Written &w : cap.writes) {
        // The source port, 41000 plus the flow's number, leads back to the flow's slot.
        for (const Bytes &s : segments(w)) seen[be16(&s[20]) - 41000].push_back(s);
    }
    for (int i = 0; i < 12; i++) EXPECT_EQ(seen[i], sent[i]) << "flow " << i;
}

// Covers all lengths from 0 up to the end of the data, odd ones included, from offsets 0 and 2.
// Both sums are compared before the complement is taken.
TEST(OffloadChecksum, MatchesTheReferenceAtEveryLengthAndAlignment) {
    const Bytes data = payload_bytes(300, 11);
    for (size_t start = 0; start < 4; start += 2) {
        for (size_t n = 0; n + start <= data.size(); n++) {
            const uint16_t folded = vyn_csum_fold(vyn_csum_add(0, &data[start], n));
            uint8_t stored[2];
            // The folded sum is laid out as it would be stored in a packet, so its bytes are
            // copied and read in network order; comparing the integers directly would depend on
            // the host's byte order.
            memcpy(stored, &folded, 2);
            ASSERT_EQ(be16(stored), ref_sum(&data[start], n)) << start << " " << n;
        }
    }
}

}  // namespace
