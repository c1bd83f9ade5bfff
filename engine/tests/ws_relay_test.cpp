// The websocket relay workers: the reconnect back-off, the message checks, the relay's auth
// handling (signed, unsigned, replayed, refused), one send queue per connection, the socket
// limit of the server, and the hot update's wait for the client worker when relays are
// deleted (time-out included).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "ed25519/ed25519.h"
#include "vyn_address.h"
#include "vyn_binary.h"
#include "vyn_fwd_ring.h"
#include "vyn_node.h"
#include "vyn_payload16.h"
#include "vyn_ring_buffer_fixed.h"
#include "vyn_send.h"
#include "vyn_time.h"
#include "vyn_update.h"
#include "vyn_worker.h"
#include "vyn_ws_internal.h"
#include "vyn_ws_relay.h"

namespace {

TEST(WsRelay, ReconnectBackOffGrowsBy5AndStartsAgainAfter3600) {
    const struct {
        uint32_t before, after;
    } cases[] = {{0, 5}, {5, 10}, {10, 15}, {3595, 3600}, {3600, 3605}, {3605, 5}, {9999, 5}};
    for (const auto &c : cases) {
        EXPECT_EQ(set_ws_reconn_timeout(c.before), c.after) << c.before;
    }
    EXPECT_STREQ(get_enum_string(10), "LWS_CALLBACK_CLIENT_WRITEABLE");
    EXPECT_STREQ(get_enum_string(75), "LWS_CALLBACK_CLIENT_CLOSED");
    EXPECT_STREQ(get_enum_string(68), "Unknown lws callback reason");
}

std::vector<uint8_t> frame_of(uint8_t type, uint8_t sub, uint32_t size) {
    std::vector<uint8_t> f(size, 0);
    f[0] = static_cast<uint8_t>(size >> 8);
    f[1] = static_cast<uint8_t>(size);
    f[2] = type;
    f[3] = sub;
    return f;
}

TEST(WsRelay, MessageSizeIsCheckedAgainstTheMessageLength) {
    const struct {
        const char *name;
        uint32_t size_field;
        size_t len;
        uint64_t bound;
        int want;
    } cases[] = {
        {"exact", 100, 100, 1500, 100},
        {"size field larger than the message", 200, 100, 1500, -1},
        {"size field smaller than the message", 50, 100, 1500, -1},
        {"above the frame bound", 1600, 1600, 1500, -1},
        {"size field below the header", 2, 4, 1500, -1},
        {"shorter than a header", 3, 3, 1500, -1},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> m = frame_of(4, 0, static_cast<uint32_t>(c.len < 4 ? 4 : c.len));
        m.resize(c.len);
        if (c.len >= 2) {
            m[0] = static_cast<uint8_t>(c.size_field >> 8);
            m[1] = static_cast<uint8_t>(c.size_field);
        }
        EXPECT_EQ(vyn_ws_message_check(m.data(), m.size(), c.bound), c.want) << c.name;
    }
}

// Reads one websocket frame as RFC 6455 lays it out: FIN and opcode, the mask bit, the 7, 16
// or 64-bit length, the key, then the payload, unmasked. Returns the bytes it took, 0 when the
// frame is not whole.
size_t read_ws_frame(const std::vector<uint8_t> &in, size_t at, bool *masked,
                     std::vector<uint8_t> *payload) {
    if (in.size() < at + 2 || in[at] != 0x82) return 0;
    size_t n = at + 2;
    uint64_t len = in[at + 1] & 0x7f;
    *masked = (in[at + 1] & 0x80) != 0;
    const int ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (ext != 0) {
        if (in.size() < n + ext) return 0;
        len = 0;
        for (int i = 0; i < ext; i++) len = len << 8 | in[n++];
    }
    uint8_t key[4] = {0, 0, 0, 0};
    if (*masked) {
        if (in.size() < n + 4) return 0;
        memcpy(key, &in[n], 4);
        n += 4;
    }
    if (in.size() < n + len) return 0;
    payload->assign(in.begin() + static_cast<long>(n), in.begin() + static_cast<long>(n + len));
    for (size_t i = 0; i < payload->size(); i++) (*payload)[i] ^= key[i & 3];
    return n + len - at;
}

TEST(WsRelay, FramesWrittenInABurstReadBackAsTheMessagesTheyCarry) {
    const uint8_t key[4] = {0xa5, 0x01, 0xfe, 0x5a};
    const size_t lengths[] = {0, 1, 3, 125, 126, 127, 1400, 65535, 65536};
    for (const bool mask : {false, true}) {
        std::vector<uint8_t> burst;
        std::vector<std::vector<uint8_t>> sent;
        uint8_t fill = 1;
        for (size_t len : lengths) {
            std::vector<uint8_t> msg(len);
            for (uint8_t &b : msg) b = fill++;
            vyn_ws_frame_append(burst, msg.data(), msg.size(), mask ? key : nullptr);
            sent.push_back(msg);
        }
        size_t at = 0;
        for (const std::vector<uint8_t> &msg : sent) {
            bool masked = !mask;
            std::vector<uint8_t> got;
            const size_t took = read_ws_frame(burst, at, &masked, &got);
            ASSERT_NE(took, 0u) << "message of " << msg.size() << " bytes, mask " << mask;
            EXPECT_EQ(masked, mask) << msg.size();
            EXPECT_EQ(got, msg) << msg.size() << " bytes, mask " << mask;
            at += took;
        }
        EXPECT_EQ(at, burst.size()) << "nothing after the last frame";
    }
}

TEST(WsRelay, DestinationIsReadWhereEachFrameTypeKeepsIt) {
    std::vector<uint8_t> ip = frame_of(4, 0, 60);
    vyn_put_be64(ip.data() + 16, 77);
    std::vector<uint8_t> hs = frame_of(6, 1, 40);
    vyn_put_be64(hs.data() + 12, 88);
    std::vector<uint8_t> node = frame_of(9, 1, 60);
    vyn_put_be64(node.data() + 16, 99);
    EXPECT_EQ(vyn_ws_frame_destination(ip.data(), 60), 77u);
    EXPECT_EQ(vyn_ws_frame_destination(ip.data(), 20), 0u);
    EXPECT_EQ(vyn_ws_frame_destination(hs.data(), 40), 88u);
    EXPECT_EQ(vyn_ws_frame_destination(node.data(), 60), 0u);
}

vyn_address address(uint32_t type, const char *text, uint16_t port) {
    vyn_address a{};
    a.type = type;
    inet_pton(type == VYN_AF_INET6 ? AF_INET6 : AF_INET, text, a.addr);
    a.port = htons(port);
    return a;
}

TEST(WsRelay, ARelayAddressIsFoundByAddressAndByPort) {
    vyn_node node{};
    node.ws_addr4 = address(VYN_AF_INET, "10.0.0.3", 9300);
    node.ws_addr6 = address(VYN_AF_INET6, "fd00::3", 9306);
    node.conf_addr4 = address(VYN_AF_INET, "10.0.0.3", 9103);
    const struct {
        const char *name;
        vyn_address addr;
        int relay_address, relay_port, udp_port;
    } cases[] = {
        {"the relay address", address(VYN_AF_INET, "10.0.0.3", 9300), 0, 0, -1},
        {"the UDP port", address(VYN_AF_INET, "10.0.0.3", 9103), 0, -1, 0},
        {"another address, same port", address(VYN_AF_INET, "10.0.0.4", 9300), -1, 0, -1},
        {"IPv6 relay address", address(VYN_AF_INET6, "fd00::3", 9306), 0, 0, -1},
        {"IPv4 bytes read as IPv6", address(VYN_AF_INET6, "a00:3::", 9300), -1, -1, -1},
        {"no port", address(VYN_AF_INET, "10.0.0.3", 0), 0, -1, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ws_vyn_address_find(&node, &c.addr), c.relay_address) << c.name;
        EXPECT_EQ(vyn_port_find(&node, &c.addr, 1), c.relay_port) << c.name;
        EXPECT_EQ(vyn_port_find(&node, &c.addr, 0), c.udp_port) << c.name;
    }
}

// A relay (node 1) with peers 2, 3 and 4, its server worker created but not started.
class WsServer : public testing::Test {
  protected:
    void SetUp() override {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.ws_server_worker = 1;
        conf.ws_port4 = 0;  // an ephemeral port: nothing fixed is bound in this namespace
        conf.ws_port6 = 0;
        conf.ws_refuse_unsigned_auth = refuse_unsigned();
        fixture::Options opt;
        for (uint64_t i = 1; i <= 4; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            opt.nodes.push_back(p);
        }
        m_core = fixture::create(conf, opt);
        ASSERT_NE(m_core, nullptr);
        m_ctx = vyn_ws_server_ctx_of(m_core->ws_server_worker);
        ASSERT_NE(m_ctx, nullptr);
    }
    void TearDown() override {
        for (vyn_ws_conn *c : m_conns) vyn_ws_server_test_conn_free(m_ctx, c);
        if (m_core != nullptr) fixture::destroy(m_core);
    }
    virtual uint8_t refuse_unsigned() const { return 0; }

    vyn_ws_conn *conn() {
        m_conns.push_back(vyn_ws_server_test_conn(m_ctx));
        return m_conns.back();
    }
    // The auth frame of node `sender` for relay `relay`, built here from the frame layout:
    // signed by the sender's key unless sign is false.
    static std::vector<uint8_t> auth(uint64_t sender, uint64_t relay, bool sign,
                                     uint64_t stamp_usec, uint64_t key_of = 0) {
        std::vector<uint8_t> f = frame_of(48, 2, sign ? 92 : 20);
        vyn_put_be64(f.data() + 4, sender);
        vyn_put_be64(f.data() + 12, relay);
        if (sign) {
            vyn_put_be64(f.data() + 20, stamp_usec);
            uint8_t pub[32], priv[64];
            fixture::node_keys(key_of != 0 ? key_of : sender, pub, priv);
            ed25519_sign1(f.data() + 28, f.data() + 4, 24, pub, priv);
        }
        return f;
    }
    // 0, or -1 when the server closes the connection.
    int send(vyn_ws_conn *c, const std::vector<uint8_t> &m) {
        return vyn_ws_server_handle_message(m_ctx, c, m.data(), m.size());
    }
    uint64_t drops(vyn_drop_reason r) const { return vyn_core_drops(m_core, r); }

    vyn_core *m_core = nullptr;
    vyn_ws_server_ctx *m_ctx = nullptr;
    std::vector<vyn_ws_conn *> m_conns;
};

TEST_F(WsServer, AuthFramesMapAConnectionOnlyWhenTheyProveTheNode) {
    const uint64_t now = vyn_timestamp_usec();
    const struct {
        const char *name;
        std::vector<uint8_t> frame;
        uint64_t want_node;
        int want_auth;
        vyn_drop_reason counted;
    } cases[] = {
        {"signed", auth(2, 1, true, now), 2, VYN_WS_AUTH_SIGNED, VYN_DROP_REASONS},
        {"unsigned (older clients)", auth(3, 1, false, 0), 3, VYN_WS_AUTH_UNSIGNED,
         VYN_DROP_REASONS},
        {"signed by another node's key", auth(2, 1, true, now, 3), 0, 0, VYN_DROP_BAD_SIGNATURE},
        {"stamp below the node's last", auth(2, 1, true, now - 3600000000ull), 0, 0,
         VYN_DROP_REPLAY},
        // Stamps are judged against the node's own, never against the relay's clock.
        {"stamp an hour ahead of the relay", auth(2, 1, true, now + 3600000000ull), 2,
         VYN_WS_AUTH_SIGNED, VYN_DROP_REASONS},
        {"for another relay", auth(2, 4, true, now), 0, 0, VYN_DROP_NOT_FOR_US},
        {"from a node not in the table", auth(9, 1, true, now, 2), 0, 0, VYN_DROP_UNKNOWN_NODE},
        {"from the relay's own id", auth(1, 1, true, now), 0, 0, VYN_DROP_UNKNOWN_NODE},
    };
    for (const auto &c : cases) {
        vyn_ws_conn *k = conn();
        const uint64_t before = c.counted != VYN_DROP_REASONS ? drops(c.counted) : 0;
        // A refused auth is answered by closing the connection, nothing else.
        EXPECT_EQ(send(k, c.frame), c.want_node != 0 ? 0 : -1) << c.name;
        EXPECT_EQ(vyn_ws_conn_node(k), c.want_node) << c.name;
        EXPECT_EQ(vyn_ws_conn_auth(k), c.want_auth) << c.name;
        EXPECT_EQ(vyn_ws_conn_queued(k), 0u) << c.name;
        if (c.counted != VYN_DROP_REASONS) {
            EXPECT_EQ(drops(c.counted), before + 1) << c.name;
        }
        if (c.want_node != 0) {
            vyn_node *n = vyn_node_find(m_core, c.want_node);
            EXPECT_EQ(n->ws_state, VYN_WS_STATE_UP) << c.name;
            EXPECT_EQ(n->ws_conn, static_cast<void *>(k)) << c.name;
        }
    }
}

// A node whose clock stepped back (or that restarted with a clock behind its last) is refused
// while its connection is open, and taken again once that connection has closed; a captured
// auth cannot be replayed meanwhile.
TEST_F(WsServer, AuthStampsAreJudgedAgainstTheNodesOwnWhileItsConnectionIsOpen) {
    const uint64_t now = vyn_timestamp_usec();
    vyn_ws_conn *ahead = conn();
    ASSERT_EQ(send(ahead, auth(2, 1, true, now + 3600000000ull)), 0);
    ASSERT_EQ(vyn_ws_conn_node(ahead), 2u);

    const std::vector<uint8_t> back = auth(2, 1, true, now);
    vyn_ws_conn *early = conn();
    EXPECT_EQ(send(early, back), -1) << "closed, so that the client backs off";
    EXPECT_EQ(vyn_node_find(m_core, 2)->ws_conn, static_cast<void *>(ahead));

    m_conns.erase(std::find(m_conns.begin(), m_conns.end(), ahead));
    vyn_ws_server_test_conn_free(m_ctx, ahead);
    EXPECT_EQ(vyn_node_find(m_core, 2)->ws_state, 0u);
    vyn_ws_conn *again = conn();
    EXPECT_EQ(send(again, back), 0);
    EXPECT_EQ(vyn_ws_conn_node(again), 2u);
    EXPECT_EQ(vyn_node_find(m_core, 2)->ws_conn, static_cast<void *>(again));

    vyn_ws_conn *replay = conn();
    EXPECT_EQ(send(replay, back), -1);
    EXPECT_EQ(vyn_node_find(m_core, 2)->ws_conn, static_cast<void *>(again));
}

// A hot delete frees node 4's slot and node 5 takes it: node 5's first auth is judged on its
// own, not against the floor node 4 left there.
TEST_F(WsServer, ANodeInAFreedSlotStartsWithoutTheFloorOfTheLast) {
    const uint64_t now = vyn_timestamp_usec();
    vyn_ws_conn *four = conn();
    ASSERT_EQ(send(four, auth(4, 1, true, now + 3600000000ull)), 0);
    vyn_node *slot = vyn_node_find(m_core, 4);
    auto entry = [](uint64_t id) {
        vyn_conf_node e{};
        e.node_id = id;
        snprintf(e.tun_ipv4, sizeof e.tun_ipv4, "10.1.0.%u", static_cast<unsigned>(id));
        snprintf(e.tun_ipv4_netmask, sizeof e.tun_ipv4_netmask, "255.255.255.0");
        uint8_t pub[32], priv[64];
        fixture::node_keys(id, pub, priv);
        vyn_bin2hex_string(pub, 32, e.channel_public_key);
        e.channel_public_key_len = 64;
        e.channel_public_key_set = 1;
        return e;
    };
    std::vector<vyn_conf_node> routes = {entry(1), entry(2), entry(3)};
    ASSERT_EQ(update_route_config(m_core, routes.data(), 3), 0);
    routes.push_back(entry(5));
    ASSERT_EQ(update_route_config(m_core, routes.data(), 4), 0);
    ASSERT_EQ(vyn_node_find(m_core, 5), slot) << "node 5 took node 4's slot";
    vyn_ws_conn *five = conn();
    EXPECT_EQ(send(five, auth(5, 1, true, now)), 0);
    EXPECT_EQ(vyn_ws_conn_node(five), 5u);
}

TEST_F(WsServer, ASignedAuthCannotBeReplayedAndAnUnsignedOneNeverTakesItsNode) {
    const uint64_t now = vyn_timestamp_usec();
    const std::vector<uint8_t> signed_auth = auth(2, 1, true, now);
    vyn_ws_conn *owner = conn();
    send(owner, signed_auth);
    ASSERT_EQ(vyn_ws_conn_node(owner), 2u);

    // The same frame again on another connection (captured and replayed).
    vyn_ws_conn *replay = conn();
    const uint64_t replays = drops(VYN_DROP_REPLAY);
    send(replay, signed_auth);
    EXPECT_EQ(vyn_ws_conn_node(replay), 0u);
    EXPECT_EQ(drops(VYN_DROP_REPLAY), replays + 1);

    // The 20 bytes anybody can write do not move node 2's connection.
    vyn_ws_conn *thief = conn();
    send(thief, auth(2, 1, false, 0));
    EXPECT_EQ(vyn_ws_conn_node(thief), 0u);
    EXPECT_EQ(vyn_node_find(m_core, 2)->ws_conn, static_cast<void *>(owner));

    // A newer signed auth on a new connection does (the node reconnected).
    vyn_ws_conn *fresh = conn();
    send(fresh, auth(2, 1, true, now + 1));
    EXPECT_EQ(vyn_ws_conn_node(fresh), 2u);
    EXPECT_EQ(vyn_ws_conn_node(owner), 0u);
    EXPECT_EQ(vyn_node_find(m_core, 2)->ws_conn, static_cast<void *>(fresh));
}

TEST_F(WsServer, FramesBeforeAuthAndMalformedMessagesAreDropped) {
    vyn_ws_conn *k = conn();
    std::vector<uint8_t> ip = frame_of(4, 0, 80);
    vyn_put_be64(ip.data() + 8, 2);
    vyn_put_be64(ip.data() + 16, 3);
    const uint64_t unauth = drops(VYN_DROP_UNAUTHENTICATED);
    send(k, ip);
    EXPECT_EQ(drops(VYN_DROP_UNAUTHENTICATED), unauth + 1);

    std::vector<uint8_t> lying = auth(2, 1, true, vyn_timestamp_usec());
    lying.pop_back();  // the size field says 92, 91 bytes came
    const uint64_t mismatch = drops(VYN_DROP_SIZE_MISMATCH);
    send(k, lying);
    EXPECT_EQ(drops(VYN_DROP_SIZE_MISMATCH), mismatch + 1);
    EXPECT_EQ(vyn_ws_conn_node(k), 0u);
}

TEST_F(WsServer, PiecesMakeWholeMessagesWithoutACopyWhenOneIsWhole) {
    vyn_ws_conn *c = conn();
    vyn_ws_base *b = c->owner;
    const size_t bound = vyn_ws_frame_bound(m_core);
    const std::vector<uint8_t> frame = frame_of(4, 0, 300);
    const std::vector<uint8_t> big(bound + 1, 0x42);
    struct Piece {
        size_t from, to;  // bytes of the source
        bool final;
    };
    const struct {
        const char *name;
        const std::vector<uint8_t> *source;
        std::vector<Piece> pieces;
        bool whole;        // a message comes out at the last piece
        bool in_place;     // and it is the piece itself
        uint64_t too_big;  // messages dropped as too large
    } cases[] = {
        {"one whole piece", &frame, {{0, 300, true}}, true, true, 0},
        {"two pieces", &frame, {{0, 100, false}, {100, 300, true}}, true, false, 0},
        {"three pieces, one empty",
         &frame,
         {{0, 0, false}, {0, 299, false}, {299, 300, true}},
         true,
         false,
         0},
        {"one piece above the bound", &big, {{0, bound + 1, true}}, false, false, 1},
        {"pieces above the bound",
         &big,
         {{0, bound, false}, {bound, bound + 1, true}},
         false,
         false,
         1},
    };
    for (const auto &t : cases) {
        const uint64_t dropped = drops(VYN_DROP_TOO_LARGE);
        const uint8_t *msg = nullptr;
        size_t len = 0;
        for (size_t i = 0; i < t.pieces.size(); i++) {
            const Piece &p = t.pieces[i];
            const uint8_t *in = t.source->data() + p.from;
            msg = vyn_ws_conn_message(b, c, in, p.to - p.from, p.final, &len);
            if (i + 1 < t.pieces.size()) {
                EXPECT_EQ(msg, nullptr) << t.name << " piece " << i;
            }
            if (msg != nullptr && t.in_place) {
                EXPECT_EQ(msg, in) << t.name;
            }
        }
        ASSERT_EQ(msg != nullptr, t.whole) << t.name;
        if (t.whole) {
            EXPECT_EQ(std::vector<uint8_t>(msg, msg + len), *t.source) << t.name;
        }
        EXPECT_EQ(drops(VYN_DROP_TOO_LARGE), dropped + t.too_big) << t.name;
        vyn_ws_conn_done(c);
    }
    // Nothing of the cases is left over: the next whole message stands alone.
    size_t len = 0;
    EXPECT_EQ(vyn_ws_conn_message(b, c, frame.data(), frame.size(), true, &len), frame.data());
    EXPECT_EQ(len, frame.size());
}

class WsServerRefusingUnsigned : public WsServer {
  protected:
    uint8_t refuse_unsigned() const override { return 1; }
};

TEST_F(WsServerRefusingUnsigned, UnsignedAuthIsRefusedWhenTheSettingSaysSo) {
    vyn_ws_conn *k = conn();
    send(k, auth(3, 1, false, 0));
    EXPECT_EQ(vyn_ws_conn_node(k), 0u);
    EXPECT_EQ(vyn_node_find(m_core, 3)->ws_conn, nullptr);
    send(k, auth(3, 1, true, vyn_timestamp_usec()));
    EXPECT_EQ(vyn_ws_conn_node(k), 3u);
}

TEST_F(WsServer, ANodeThatStopsReadingHoldsUpOnlyItsOwnFrames) {
    vyn_ws_conn *slow = conn();
    vyn_ws_conn *other = conn();
    const uint64_t now = vyn_timestamp_usec();
    send(slow, auth(2, 1, true, now));
    send(other, auth(3, 1, true, now));
    m_core->ws_server_worker->state = 1;  // senders queue only to a running worker
    vyn_node *two = vyn_node_find(m_core, 2);
    vyn_node *three = vyn_node_find(m_core, 3);
    std::vector<uint8_t> f = frame_of(4, 0, 100);
    // The test connections are never writable: node 2's frames pile up.
    for (uint32_t i = 0; i < VYN_WS_CONN_QUEUE_FRAMES + 10; i++) {
        vyn_put_be64(f.data() + 16, 2);
        ASSERT_EQ(vyn_forward_payload_to_node(m_core, two,
                                              reinterpret_cast<const vyn_payload16 *>(f.data())),
                  0);
        if (i % 200 == 199) vyn_ws_server_drain(m_ctx);
    }
    vyn_put_be64(f.data() + 16, 3);
    ASSERT_EQ(vyn_forward_payload_to_node(m_core, three,
                                          reinterpret_cast<const vyn_payload16 *>(f.data())),
              0);
    vyn_ws_server_drain(m_ctx);
    m_core->ws_server_worker->state = 0;
    EXPECT_EQ(vyn_ws_conn_queued(slow), VYN_WS_CONN_QUEUE_FRAMES);
    EXPECT_EQ(vyn_ws_conn_queued(other), 1u);
    EXPECT_GE(drops(VYN_DROP_QUEUE_FULL), 10u);
}

// A raw websocket client: the upgrade request, then whether the server keeps the connection.
int ws_open(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    const std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: websocket_protocol\r\n\r\n";
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return -1;
    }
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        if (poll(&p, 1, 3000) <= 0) break;
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    if (got.rfind("HTTP/1.1 101", 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the server ends the connection within ms (end of stream, error or a close frame).
bool ended_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    uint8_t b[16];
    const ssize_t n = read(fd, b, sizeof(b));
    return n <= 0 || (b[0] & 0x0f) == 0x08;
}

// One masked binary message from a raw client.
bool ws_send(int fd, const std::vector<uint8_t> &m) {
    std::vector<uint8_t> f = {0x82};
    if (m.size() < 126) {
        f.push_back(static_cast<uint8_t>(0x80 | m.size()));
    } else {
        f.push_back(0x80 | 126);
        f.push_back(static_cast<uint8_t>(m.size() >> 8));
        f.push_back(static_cast<uint8_t>(m.size()));
    }
    const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.insert(f.end(), mask, mask + 4);
    for (size_t i = 0; i < m.size(); i++) f.push_back(m[i] ^ mask[i % 4]);
    return write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size());
}

// What the relay sent a raw client within ms: every ping is answered with its pong. The pings
// seen, or -1 once the relay closed the connection.
int ws_answer_pings(int fd, std::vector<uint8_t> &in, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
        uint8_t buf[512];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return -1;
        in.insert(in.end(), buf, buf + n);
    }
    int pings = 0;
    // The relay's frames are unmasked and short: a ping carries at most 125 bytes.
    while (in.size() >= 2 && in.size() >= 2u + (in[1] & 0x7f) && (in[1] & 0x7f) < 126) {
        const uint8_t op = in[0] & 0x0f;
        const size_t len = in[1] & 0x7f;
        if (op == 0x8) return -1;
        if (op == 0x9) {
            pings++;
            std::vector<uint8_t> pong = {0x8a, static_cast<uint8_t>(0x80 | len), 0, 0, 0, 0};
            pong.insert(pong.end(), in.begin() + 2, in.begin() + 2 + static_cast<long>(len));
            if (write(fd, pong.data(), pong.size()) != static_cast<ssize_t>(pong.size())) return -1;
        }
        in.erase(in.begin(), in.begin() + 2 + static_cast<long>(len));
    }
    return pings;
}

// The relay with its worker thread running, its connections watched on times shortened for the
// test: a ping after 1 s without anything received, a close after 4 s. The library keeps its
// own clock, so the test waits those seconds out; what it checks is the order of events.
class WsServerIdle : public WsServer {
  protected:
    static constexpr uint16_t kPingSec = 1, kHangupSec = 4;
    void SetUp() override {
        vyn_ws_set_idle_policy(kPingSec, kHangupSec);
        WsServer::SetUp();
        if (m_core == nullptr) return;
        m_core->primary_worker->state = 1;  // the worker thread waits for the primary worker
        vyn_worker *w = m_core->ws_server_worker;
        ASSERT_EQ(w->start(w), 0);
    }
    void TearDown() override {
        if (m_core != nullptr) {
            vyn_worker *w = m_core->ws_server_worker;
            if (w->joinable) {
                w->stop(w);
                vyn_worker_join(w);
            }
            m_core->primary_worker->state = 0;
        }
        vyn_ws_set_idle_policy(VYN_WS_IDLE_PING_SEC, VYN_WS_IDLE_HANGUP_SEC);
        WsServer::TearDown();
    }
    // Whether cond holds within a generous guard (a deadlock guard, not a verdict).
    template <typename Cond>
    static bool eventually(Cond cond, int seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!cond() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return cond();
    }
};

// A client that vanished without a close (it neither reads nor answers) holds its node with a
// stamp an hour ahead: the relay's unanswered pings drop it, which frees the node and its auth
// floor, so the client restarting with its clock set right is taken. That client then sends no
// frame at all but answers every ping, and stays connected past several bounds.
TEST_F(WsServerIdle, AVanishedClientIsDroppedAndOneThatAnswersPingsStays) {
    const int port = vyn_ws_server_port(m_ctx);
    ASSERT_GT(port, 0);
    vyn_node *two = vyn_node_find(m_core, 2);
    auto state = [&] { return __atomic_load_n(&two->ws_state, __ATOMIC_ACQUIRE); };
    const uint64_t now = vyn_timestamp_usec();
    const int gone = ws_open(port);
    ASSERT_GE(gone, 0);
    ASSERT_TRUE(ws_send(gone, auth(2, 1, true, now + 3600000000ull)));
    ASSERT_TRUE(eventually([&] { return state() == VYN_WS_STATE_UP; }));
    EXPECT_TRUE(eventually([&] { return state() == 0; })) << "the vanished client holds node 2";

    const int back = ws_open(port);
    ASSERT_GE(back, 0);
    ASSERT_TRUE(ws_send(back, auth(2, 1, true, now)));
    ASSERT_TRUE(eventually([&] { return state() == VYN_WS_STATE_UP; }))
        << "the restarted client is refused";
    std::vector<uint8_t> in;
    int pings = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3 * kHangupSec);
    while (std::chrono::steady_clock::now() < end) {
        const int r = ws_answer_pings(back, in, 100);
        ASSERT_GE(r, 0) << "the relay closed a connection that answers its pings";
        pings += r;
    }
    EXPECT_GE(pings, 2);
    EXPECT_EQ(state(), VYN_WS_STATE_UP);
    close(gone);
    close(back);
}

TEST_F(WsServer, The65thSocketIsRefused) {
    const int port = vyn_ws_server_port(m_ctx);
    ASSERT_GT(port, 0) << "the relay listens on an ephemeral port";
    vyn_worker *w = m_core->ws_server_worker;
    m_core->primary_worker->state = 1;  // the worker thread waits for the primary worker
    ASSERT_EQ(w->start(w), 0);
    std::vector<int> fds;
    for (int i = 0; i < VYN_WS_MAX_SOCKETS - 1; i++) {
        const int fd = ws_open(port);
        ASSERT_GE(fd, 0) << "connection " << i + 1;
        fds.push_back(fd);
    }
    // The listening socket and 63 connections fill the worker's 64 sockets.
    const int extra = ws_open(port);
    EXPECT_TRUE(extra < 0 || ended_within(extra, 3000)) << "the 65th socket was kept";
    if (extra >= 0) close(extra);
    for (int fd : fds) EXPECT_FALSE(ended_within(fd, 0));
    // Once one leaves, there is room again.
    close(fds.back());
    fds.pop_back();
    int again = -1;
    for (int tries = 0; tries < 20 && again < 0; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        again = ws_open(port);
        if (again >= 0 && ended_within(again, 300)) {
            close(again);
            again = -1;
        }
    }
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
    for (int fd : fds) close(fd);
    w->stop(w);
    vyn_worker_join(w);
    m_core->primary_worker->state = 0;
}

// A node (1) with relay 3 (letter "w") and its client worker.
class WsClientDelete : public testing::Test {
  protected:
    void SetUp() override {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.ws_client_worker = 1;
        fixture::Options opt;
        for (uint64_t i = 1; i <= 3; i++) {
            fixture::Peer p;
            p.id = i;
            p.tun4 = "10.1.0." + std::to_string(i);
            opt.nodes.push_back(p);
        }
        m_core = fixture::create(conf, opt);
        ASSERT_NE(m_core, nullptr);
        vyn_node *relay = vyn_node_find(m_core, 3);
        relay->type |= VYN_NODE_TYPE_WS_FORWARD;
        vyn_add_forward_node_ring(m_core, 3);
    }
    void TearDown() override {
        vyn_worker *w = m_core->ws_client_worker;
        if (w->joinable) {
            w->stop(w);
            vyn_worker_join(w);
        }
        m_core->primary_worker->state = 0;
        fixture::destroy(m_core);
    }
    bool relay_in_ring() const {
        for (vyn_node *n : m_core->fwd_ring) {
            if (n != nullptr && n->node_id == 3) return true;
        }
        return false;
    }
    vyn_core *m_core = nullptr;
};

TEST_F(WsClientDelete, IpFramesFromTheRelayGoToThePacketFilterWorker) {
    // The client worker's thread only reads the relay: opening and writing the frames to the
    // tun device is the packet-filter worker's, as for frames from UDP.
    ASSERT_GT(m_core->pf_worker_count, 0);
    vyn_worker *pf = m_core->pf_workers[0];
    // The client's context starts with the part both relay workers share.
    auto *b = static_cast<vyn_ws_base *>(m_core->ws_client_worker->ctx);
    EXPECT_EQ(b->chain, nullptr) << "no chain of its own while a packet-filter worker runs";
    std::vector<uint8_t> ip = frame_of(4, 0, 120);
    vyn_put_be64(ip.data() + 8, 3);
    vyn_put_be64(ip.data() + 16, 1);
    ip[60] = 0x77;
    vyn_ws_conn relay{};
    relay.node_id = 3;
    vyn_ws_deliver(b, &relay, ip.data(), static_cast<uint32_t>(ip.size()));
    auto *slot = static_cast<vyn_queue_slot *>(vyn_ring_buffer_fixed_pop(pf->ws_receive_queue));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(slot->frame, slot->frame + ip.size()), ip);
    vyn_ring_buffer_fixed_pop_submit(pf->ws_receive_queue);
}

TEST_F(WsClientDelete, AWorkerThatNeverClosesTheRelayTimesTheDeleteOut) {
    // No worker thread runs: nobody closes the relay's connection.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(update_forward_node(m_core, nullptr, 0, nullptr, 0, 1), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - began,
              std::chrono::milliseconds(VYN_WS_DELETE_WAIT_MS));
    // Nothing was deleted and the relay is not left marked.
    vyn_node *relay = vyn_node_find(m_core, 3);
    ASSERT_NE(relay, nullptr);
    EXPECT_TRUE(relay->type & VYN_NODE_TYPE_WS_FORWARD);
    EXPECT_TRUE(relay_in_ring());
    EXPECT_EQ(vyn_ws_client_peer(m_core->ws_client_worker, relay)->marked_delete, 0u);
}

TEST_F(WsClientDelete, TheDeleteWaitsForTheWorkerToCloseTheRelay) {
    vyn_worker *w = m_core->ws_client_worker;
    m_core->primary_worker->state = 1;
    ASSERT_EQ(w->start(w), 0);
    EXPECT_EQ(update_forward_node(m_core, nullptr, 0, nullptr, 0, 1), 0);
    EXPECT_EQ(vyn_node_find(m_core, 3), nullptr);
    EXPECT_FALSE(relay_in_ring());
}

// A relay deleted while its back-off stood at an hour leaves its slot to the next relay added,
// which starts at the first step of the back-off: refused at its first connect, it is tried
// again 5 s later, not an hour later.
TEST_F(WsClientDelete, ARelayInAFreedSlotStartsItsOwnBackOff) {
    vyn_worker *w = m_core->ws_client_worker;
    vyn_node *three = vyn_node_find(m_core, 3);
    {
        vyn_ws_peer *p = vyn_ws_client_peer(w, three);
        ASSERT_NE(p, nullptr);
        p->backoff = 3600;
        p->reconnect_pending = 1;
        p->reconnect_at = vyn_timestamp_usec() + 3600000000ull;
    }
    // A port on loopback that refuses every connection: bound, never listening.
    const int refuser = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(refuser, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(refuser, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(getsockname(refuser, reinterpret_cast<sockaddr *>(&at), &len), 0);

    m_core->primary_worker->state = 1;
    ASSERT_EQ(w->start(w), 0);
    ASSERT_EQ(update_forward_node(m_core, nullptr, 0, nullptr, 0, 1), 0);
    ASSERT_EQ(vyn_node_find(m_core, 3), nullptr);
    vyn_conf_node route{};
    route.node_id = 4;
    snprintf(route.tun_ipv4, sizeof route.tun_ipv4, "10.1.0.4");
    snprintf(route.tun_ipv4_netmask, sizeof route.tun_ipv4_netmask, "255.255.255.0");
    vyn_conf_address relay{};
    snprintf(relay.attribute, sizeof relay.attribute, "w");
    relay.node_id = 4;
    snprintf(relay.address_v4, sizeof relay.address_v4, "127.0.0.1");
    relay.port = ntohs(at.sin_port);
    ASSERT_EQ(update_forward_node(m_core, &route, 1, &relay, 1, 1), 0);
    vyn_node *four = vyn_node_find(m_core, 4);
    ASSERT_EQ(four, three) << "relay 4 took relay 3's slot";

    // The worker connects relay 4 and is refused. The peer state is written under the core's
    // read lock, so the write lock keeps it still while it is read.
    vyn_ws_peer seen{};
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < guard) {
        pthread_rwlock_wrlock(&m_core->rwlock);
        seen = *vyn_ws_client_peer(w, four);
        pthread_rwlock_unlock(&m_core->rwlock);
        if (seen.reconnect_pending != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    w->stop(w);
    vyn_worker_join(w);
    close(refuser);
    EXPECT_EQ(seen.node_id, 4u);
    EXPECT_EQ(seen.reconnect_pending, 1u);
    EXPECT_EQ(seen.backoff, 5u) << "the first failure of the new relay waits 5 s";
}

}  // namespace
