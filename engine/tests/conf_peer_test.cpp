// The readers of peers, addresses, subnets, filter rules and keys, lite mode, the node cache and
// the file configuration, through cores created the way an instance creates them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "conf_core.h"
#include "ed25519/ed25519.h"
#include "temp_dir.h"
#include "vyn_address.h"
#include "vyn_binary.h"
#include "vyn_conf_file.h"
#include "vyn_conf_peer.h"
#include "vyn_conf_subnet.h"
#include "vyn_crypto_ds.h"
#include "vyn_fwd_ring.h"
#include "vyn_hash32.h"
#include "vyn_instance.h"
#include "vyn_node.h"
#include "vyn_pqc_algo.h"
#include "vyn_self_test.h"
#include "vyn_uuid_address_table.h"

namespace {

// Packed list fields are compared through a copy: a reference to them may be misaligned.
template <typename T>
T field(T value) {
    return value;
}

// Builds one route-conf entry, always with a /24 netmask. extra is raw JSON members without a
// leading comma; nothing is escaped, so callers pass text that is already valid.
std::string route(const std::string &id, const std::string &ipv4, const std::string &extra = "") {
    return "{\"node-id\": \"" + id + "\", \"tun-ipv4\": \"" + ipv4 +
           "\", \"tun-ipv4-netmask\": \"255.255.255.0\"" + (extra.empty() ? "" : ", " + extra) +
           "}";
}

// Node 1 (local) and node 2, node 2 reachable at 192.0.2.2:9102 as index and forward node.
struct Doc {
    // Raw members placed after the shared ones in node-conf. A key given again here replaces the
    // earlier value, which is how a test changes max-routes.
    std::string node_extra;
    std::string routes =
        route("1", "10.7.0.1", R"("tun-ipv6": "fd77::1", "tun-ipv6-prefix-len": "96")") + ", " +
        route("2", "10.7.0.2", R"("tun-ipv6": "fd77::2", "tun-ipv6-prefix-len": "96")");
    std::string addresses =
        R"({"attribute": "if", "node-id": "2", "address-v4": "192.0.2.2", "port": "9102"})";
    // Appended straight after the address-conf array, so a non-empty text must begin with its own
    // comma.
    std::string sections;
    // Leaves the route-conf key out altogether, while empty routes still write the key with an
    // empty array.
    bool omit_routes = false;
    std::string text(const TempDir &dir) const {
        return "{\"node-conf\": {" +
               test_node_conf(dir.path(),
                              "\"nodeid\": \"1\"" + (node_extra.empty() ? "" : ", " + node_extra)) +
               "}" + (omit_routes ? "" : ", \"route-conf\": [" + routes + "]") +
               ", \"address-conf\": [" + addresses + "]" + sections + "}";
    }
};

// Builds the address in the form the lists store: address bytes and port both in network order,
// and the rest zero from the initialiser, so unused address bytes compare equal.
vyn_address addr4(const char *text, uint16_t port) {
    vyn_address a{};
    a.type = VYN_AF_INET;
    inet_pton(AF_INET, text, a.addr);
    a.port = htons(port);
    return a;
}

// A negative index means not found. The port is compared here too, so the same address with
// another port does not count as present, whatever the find call matches on.
bool list_has(const vyn_address_list *list, const vyn_address &a) {
    const int i = vyn_address_list_find(list, &a);
    return i >= 0 && list->entries[i].port == a.port;
}

TEST(PeerConf, PeersAddressesAndRoutes) {
    TempDir dir;
    Doc doc;
    // A second entry for a node that already exists. It must add a subnet behind node 2 and not a
    // third node, so node_count stays at 2.
    doc.routes += ", " + route("2", "192.168.7.0");
    doc.addresses +=
        R"(, {"attribute": "u", "node-id": "2", "address-v4": "198.51.100.9", "port": "7"})";
    CorePtr core = core_from_json(doc.text(dir));
    ASSERT_NE(core, nullptr);
    ASSERT_NE(core->local_node, nullptr);
    EXPECT_EQ(core->local_node->node_id, 1u);
    EXPECT_EQ(core->node_count, 2u);
    // Comes from the max-routes of 16 in the shared node-conf, not from the number of routes.
    EXPECT_EQ(core->node_capacity, 16u);
    // The document names no listen port, so this is the default, kept in network order.
    EXPECT_EQ(ntohs(core->local_node->addr4.sin_port), 9001);

    vyn_node *peer = vyn_node_find(core.get(), 2);
    ASSERT_NE(peer, nullptr);
    const uint8_t tun2[4] = {10, 7, 0, 2};
    EXPECT_EQ(memcmp(peer->tun_ipv4, tun2, 4), 0);
    // The map is keyed by the four raw address bytes and its value is the node itself, so the same
    // pointer must come back as from the lookup by id.
    EXPECT_EQ(vyn_kv32_get_value(vyn_hash32_get(core->tun4_map, tun2, 4)), peer);
    uint8_t v6[16];
    inet_pton(AF_INET6, "fd77::2", v6);
    EXPECT_EQ(vyn_kv32_get_value(vyn_hash32_get(core->tun6_map, v6, 16)), peer);
    EXPECT_EQ(peer->tun_ipv6_prefix_len, 96);
    // The second entry of node 2 routes 192.168.7.0/24 through it; its tun address stays.
    const uint8_t net[4] = {192, 168, 7, 0};
    // The key for a /24 is the network address with its last byte zero.
    EXPECT_EQ(vyn_kv32_get_value(vyn_hash32_get(core->subnet_c_map, net, 4)), peer);

    const vyn_address a = addr4("192.0.2.2", 9102);
    // The static list keeps the first address even though a later entry takes over conf_addr4
    // below.
    EXPECT_TRUE(list_has(peer->static_addresses.list(), a));
    // The configured address of a family is the last one given.
    const vyn_address relay = addr4("198.51.100.9", 7);
    EXPECT_EQ(memcmp(peer->conf_addr4.addr, relay.addr, 4), 0);
    EXPECT_TRUE(vyn_node_udp_status(peer) & VYN_UDP_CONF4);
    EXPECT_EQ(peer->type & (VYN_NODE_TYPE_INDEX | VYN_NODE_TYPE_FORWARD),
              VYN_NODE_TYPE_INDEX | VYN_NODE_TYPE_FORWARD);
    // A result of zero or more means the node is in the forward ring; -1 means it is not. The "f"
    // in the attribute "if" put it there.
    EXPECT_GE(vyn_check_forward_node_ring(core.get(), 2), 0);
    // The "i" of the attribute shows up twice: the address in the index list, and node 2 in the
    // table looked up by id.
    EXPECT_TRUE(list_has(core->index_addresses, a));
    EXPECT_NE(vyn_uuid_address_table_get_by_uuid(&core->index_table, 2), nullptr);
    // "u": the address also relays frames of type 3.
    EXPECT_TRUE(list_has(core->relay_addresses, relay));
    EXPECT_FALSE(list_has(core->relay_addresses, a));
}

TEST(PeerConf, LocalKeysAndPeerSharedSecret) {
    // A seed and a public key take 32 bytes and a private key 64. The fixed seeds make the pairs
    // the same on each run.
    uint8_t seed_a[32], seed_b[32], pub_a[32], priv_a[64], pub_b[32], priv_b[64];
    memset(seed_a, 0x11, 32);
    memset(seed_b, 0x22, 32);
    ed25519_create_keypair(pub_a, priv_a, seed_a);
    ed25519_create_keypair(pub_b, priv_b, seed_b);
    // Two hex digits per byte plus the terminator: 2 * 64 + 1 = 129 and 2 * 32 + 1 = 65.
    char priv_a_hex[129], pub_a_hex[65], pub_b_hex[65];
    vyn_bin2hex_string(priv_a, 64, priv_a_hex);
    vyn_bin2hex_string(pub_a, 32, pub_a_hex);
    vyn_bin2hex_string(pub_b, 32, pub_b_hex);

    TempDir dir;
    Doc doc;
    // The local node gets both halves of pair a, while node 2's route carries only the public half
    // of pair b, as a peer's private key is not known here.
    doc.node_extra = std::string("\"channel-private-key\": \"") + priv_a_hex +
                     "\", \"channel-public-key\": \"" + pub_a_hex + "\"";
    doc.routes =
        route("1", "10.7.0.1") + ", " +
        route("2", "10.7.0.2", std::string("\"channel-public-key\": \"") + pub_b_hex + "\"");
    CorePtr core = core_from_json(doc.text(dir));
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(memcmp(core->ed25519_private_key, priv_a, 64), 0);
    EXPECT_EQ(memcmp(core->local_node->public_key, pub_a, 32), 0);
    vyn_node *peer = vyn_node_find(core.get(), 2);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(memcmp(peer->public_key, pub_b, 32), 0);
    uint8_t want[32];
    // The expected secret is worked out apart from the core, from the peer's public key and the
    // local private key. The peer would reach the same bytes from its private key and pub_a.
    ed25519_key_exchange(want, pub_b, priv_a);
    EXPECT_EQ(memcmp(vyn_node_secrets_of(core.get(), peer)->shared_secret, want, 32), 0);
}

// A peer's signature key lives in memory of its own; releasing the core frees it (the sanitize
// build's leak check watches this).
TEST(PeerConf, PeerSignatureKeyIsLoadedAndReleasedWithTheCore) {
    const vyn_pqc_ds_algo_info *info = vyn_pqc_ds_get_algo_info(VYN_PQC_DS_ML_DSA_44);
    ASSERT_NE(info, nullptr);
    // Hex text of the exact length the algorithm asks for. Each pair "cc" decodes to the byte
    // 0xcc, so the key is valid in form without generating one.
    const std::string key(2 * info->public_key_size, 'c');
    TempDir dir;
    Doc doc;
    // The algorithm is chosen in node-conf, and it fixes the key length expected in the routes.
    doc.node_extra = R"("pqc-ds-algo-type": "ml-dsa-44")";
    doc.routes = route("1", "10.7.0.1") + ", " +
                 route("2", "10.7.0.2", "\"pqc-sign-public-key\": \"" + key + "\"");
    CorePtr core = core_from_json(doc.text(dir));
    ASSERT_NE(core, nullptr);
    // The node holds its signature keys behind an untyped pointer, which is null when none were
    // loaded.
    const auto *keys =
        static_cast<const vyn_node_pqc_ds_keys *>(vyn_node_find(core.get(), 2)->pqc_ds_keys);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->present, 1);
    ASSERT_EQ(keys->key_length, info->public_key_size);
    EXPECT_EQ(keys->key[0], 0xcc);
    // Looking at the last byte as well shows that the decoding ran to the end of the key.
    EXPECT_EQ(keys->key[keys->key_length - 1], 0xcc);
}

// Each row spoils the default document in one way and expects no core at all. The unchanged
// default is accepted by the tests above, so a refusal comes from the edit.
TEST(PeerConf, RefusedDocuments) {
    TempDir dir;
    struct Case {
        const char *name;
        Doc doc;
        const char *printed;
    };
    // Takes a lambda that edits a fresh default Doc and returns the result, so rows share no
    // state.
    auto with = [](auto edit) {
        Doc d;
        edit(d);
        return d;
    };
    // The third member is text expected on stdout. An empty one is found in any output, so those
    // rows check the refusal alone.
    const Case cases[] = {
        {"no route-conf", with([](Doc &d) { d.omit_routes = true; }), ""},
        {"empty route-conf misses the local node", with([](Doc &d) { d.routes = ""; }),
         "miss local_node[1] is NULL"},
        {"address without netmask",
         with([](Doc &d) { d.routes += R"(, {"node-id": "3", "tun-ipv4": "10.7.0.3"})"; }), ""},
        {"route without addresses", with([](Doc &d) { d.routes += R"(, {"node-id": "3"})"; }), ""},
        {"null value", with([](Doc &d) { d.routes += R"(, {"node-id": "3", "tun-ipv4": null})"; }),
         ""},
        {"bad enterprise switch", with([](Doc &d) {
             d.routes += ", " + route("3", "10.7.0.3", R"("enterprise-crypto-enabled": "yes")");
         }),
         ""},
        {"websocket attribute first", with([](Doc &d) {
             // Replaces the default address instead of adding to it, so this entry is the first
             // one read.
             d.addresses =
                 R"({"attribute": "w", "node-id": "2", "address-v4": "192.0.2.2", "port": "1"})";
         }),
         ""},
        {"address of a node without route", with([](Doc &d) {
             // Node 5 appears only in address-conf, and an address may be given only to a node
             // that route-conf has introduced.
             d.addresses =
                 R"({"attribute": "f", "node-id": "5", "address-v4": "192.0.2.5", "port": "1"})";
         }),
         ""},
        {"short private key", with([](Doc &d) {
             // One digit short of the 128 that a 64-byte key needs.
             d.node_extra = "\"channel-private-key\": \"" + std::string(127, 'a') + "\"";
         }),
         ""},
        {"private key not hex", with([](Doc &d) {
             // The right length this time, so the refusal has to come from the digits: x is not
             // hex.
             d.node_extra = "\"channel-private-key\": \"" + std::string(128, 'x') + "\"";
         }),
         ""},
        {"public key of another private key", with([](Doc &d) {
             // Both texts have the right length and are valid hex, so the lengths and digits
             // cannot refuse them; the two halves just do not belong together.
             d.node_extra = "\"channel-private-key\": \"" + std::string(128, 'a') +
                            "\", \"channel-public-key\": \"" + std::string(64, 'b') + "\"";
         }),
         ""},
        {"legacy key", with([](Doc &d) { d.node_extra = R"("data-private-key": "00")"; }), ""},
        {"subnet without local-subnet",
         with([](Doc &d) { d.sections = R"(, "subnet-conf": [{"subnet-v4": "10.9.0.0"}])"; }), ""},
        {"subnet via unknown node", with([](Doc &d) {
             // The subnet itself is complete here, and only the router is missing, as no route
             // names node 8.
             d.sections =
                 R"(, "subnet-conf": [{"subnet-v4": "10.9.0.0", "subnet-v4-netmask": "255.255.255.0", "local-subnet": false, "via-node-id": "8"}])";
         }),
         ""},
        {"filter address", with([](Doc &d) {
             d.sections = R"(, "ip-filter-conf": [{"action": "deny", "src-subnet-v4": "10.x"}])";
         }),
         ""},
        {"unknown route module", with([](Doc &d) { d.node_extra = R"("pf-route": "pf_nothing")"; }),
         ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Only one capture of stdout can be active at a time, so it is started and collected
        // inside each turn of the loop, before the checks.
        testing::internal::CaptureStdout();
        CorePtr core = core_from_json(tc.doc.text(dir));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(core, nullptr);
        EXPECT_NE(out.find(tc.printed), std::string::npos) << out;
    }
}

// In contrast to the refused documents, these address entries are passed over and the core is
// still created.
TEST(PeerConf, SkippedAddressEntries) {
    TempDir dir;
    Doc doc;
    // The first entry has a host name where a numeric address is needed, and the second has an
    // empty attribute.
    doc.addresses =
        R"({"attribute": "f", "node-id": "2", "address-v4": "relay.example.com", "port": "1"},
                       {"attribute": "", "node-id": "2", "address-v4": "192.0.2.7", "port": "1"})";
    CorePtr core = core_from_json(doc.text(dir));
    ASSERT_NE(core, nullptr);
    vyn_node *peer = vyn_node_find(core.get(), 2);
    EXPECT_EQ(field(peer->static_addresses.list()->count), 0u);
    // The skipped entry had the attribute "f", so passing over it must also keep node 2 out of the
    // forward ring.
    EXPECT_EQ(vyn_check_forward_node_ring(core.get(), 2), -1);
}

TEST(PeerConf, SubnetsAndTheirRouters) {
    TempDir dir;
    Doc doc;
    doc.routes += ", " + route("3", "10.7.0.3") + ", " + route("4", "10.7.0.4");
    // The first subnet names three routers as an array and the last one names a single router as a
    // string; both forms are read.
    doc.sections = R"(, "subnet-conf": [
        {"subnet-v4": "10.88.0.0", "subnet-v4-netmask": "255.255.255.0", "local-subnet": false,
         "via-node-id": ["2", "3", "4"]},
        {"subnet-v4": "10.99.0.0", "subnet-v4-netmask": "255.255.0.0", "local-subnet": true},
        {"subnet-v6": "fd88::", "subnet-v6-prefix-len": 64, "local-subnet": false, "via-node-id": "4"}])";
    CorePtr core = core_from_json(doc.text(dir));
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(field(core->subnets->count), 4u);  // two routers, one local subnet, one IPv6 prefix
    const uint8_t net[4] = {10, 88, 0, 0};
    // The plain subnet map holds one node per network. After routers 2 and 3 it points to the
    // later one, node 3.
    EXPECT_EQ(vyn_kv32_get_value(vyn_hash32_get(core->subnet_c_map, net, 4)),
              vyn_node_find(core.get(), 3));
    vyn_kv32 *kv = vyn_hash32_get(core->subnet_router_map, net, 4);
    ASSERT_NE(kv, nullptr);
    // In this map the value is a list of routers and not a node, so the cast differs from the
    // lookups in the other maps.
    auto *routers = static_cast<vyn_subnet_router_list *>(vyn_kv32_get_value(kv));
    // Node 4 was given as the third router and is not kept: the list ends with nodes 2 and 3.
    EXPECT_EQ(routers->count, 2u);
    EXPECT_EQ(routers->node_ids[0], 2u);
    EXPECT_EQ(routers->node_ids[1], 3u);
    // -1 is not a valid position in node_ids, so a new list does not yet point at a router.
    EXPECT_EQ(routers->cursor, -1);
    uint8_t prefix[16];
    inet_pton(AF_INET6, "fd88::", prefix);
    // IPv6 prefixes share the map of the tun addresses. The key is the full 16 bytes with the part
    // after the prefix zero.
    EXPECT_EQ(vyn_kv32_get_value(vyn_hash32_get(core->tun6_map, prefix, 16)),
              vyn_node_find(core.get(), 4));
    EXPECT_EQ(field(core->route_subnets->count), 3u);
}

TEST(PeerConf, FilterRules) {
    TempDir dir;
    Doc doc;
    doc.sections = R"(, "ip-filter-conf": [
        {"action": "allow", "ruleId": 1},
        {"action": "Accept", "ruleId": 2, "protocol": "TCP", "src-subnet-v4": "10.1.2.3",
         "src-subnet-v4-netmask": "255.255.0.0"},
        {"action": "deny", "ruleId": 3, "dst-subnet-v6": "fd00:1:2:3::9", "dst-subnet-v6-prefixlen": "48",
         "dst-port": "443", "protocol": "sctp"}])";
    CorePtr core = core_from_json(doc.text(dir));
    ASSERT_NE(core, nullptr);
    // Rule 1 names no address, protocol or port and is not stored, so entry 0 is rule 2 and entry
    // 1 is rule 3.
    ASSERT_EQ(field(core->ip_filters->count), 2u);
    const vyn_ip_filter_rule &accept = core->ip_filters->entries[0];
    EXPECT_EQ(field(accept.rule_id), 2u);
    // "Accept" with a capital letter is understood and stored as 1.
    EXPECT_EQ(field(accept.action), 1u);
    EXPECT_EQ(field(accept.type), VYN_AF_INET);
    // "TCP" is stored as its IP protocol number.
    EXPECT_EQ(field(accept.protocol), 6);
    // A port missing from the rule is stored as 65535.
    EXPECT_EQ(field(accept.src_port), 65535);
    EXPECT_EQ(field(accept.dst_port), 65535);
    const uint8_t src[4] = {10, 1, 0, 0};
    EXPECT_EQ(memcmp(accept.src, src, 4), 0);
    // A missing IPv4 address is stored as four bytes of 255, not as zeros.
    const uint8_t all[4] = {255, 255, 255, 255};
    EXPECT_EQ(memcmp(accept.dst, all, 4), 0);
    const vyn_ip_filter_rule &deny = core->ip_filters->entries[1];
    EXPECT_EQ(field(deny.type), VYN_AF_INET6);
    // A protocol name outside the known ones does not refuse the rule; it is stored as 0xffff.
    EXPECT_EQ(field(deny.protocol), 0xffff);
    EXPECT_EQ(field(deny.dst_port), 443);
    EXPECT_EQ(field(deny.dst_prefix_len), 48);
    // The rule gives no source prefix length, and the field then holds the full 128.
    EXPECT_EQ(field(deny.src_prefix_len), 128);
    uint8_t want[16];
    // The /48 keeps the first three groups, so fd00:1:2:3::9 is stored as fd00:1:2::.
    inet_pton(AF_INET6, "fd00:1:2::", want);
    EXPECT_EQ(memcmp(deny.dst, want, 16), 0);
}

TEST(PeerConf, CreationSettings) {
    TempDir dir;
    Doc doc;
    // max-routes now stands twice in node-conf, 16 and then 100, and the later value counts.
    doc.node_extra = R"("max-routes": "100", "pqc-kem-algo-type": "no-such-kem")";
    CorePtr core = core_from_json(doc.text(dir));
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->node_capacity, 100u);
    // An unknown algorithm name falls back to this one and does not stop the creation.
    EXPECT_EQ(core->conf->pqc_kem_algo_type, static_cast<uint32_t>(VYN_PQC_KEM_KYBER_768));
    EXPECT_STREQ(core->if_name, core->conf->if_name);
}

TEST(PeerConf, NodeCacheAddsPushedAddresses) {
    TempDir dir;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the core reads it.
    std::ofstream(dir.file("cache")) << "# remembered\n"
                                        "i|2|203.0.113.8|9300|x\n"
                                        "i/2/2001:db8::8/9301/x\n"
                                        "i|2|203.0.113.9|0|x\n"
                                        "i|2|host.example|9302|x\n"
                                        "i|77|203.0.113.10|9303|x\n"
                                        "i|2|203.0.113.11|9304\n";
    Doc doc;
    doc.node_extra = "\"node-cache-file\": \"" + dir.file("cache") + "\"";
    CorePtr core = core_from_json(doc.text(dir));
    ASSERT_NE(core, nullptr);
    // Cached addresses go to the pushed list, apart from the static ones that address-conf fills.
    const vyn_address_list *pushed = vyn_node_find(core.get(), 2)->pushed_addresses.list();
    // Two of the six records are kept, one written with | and one with /. The others fail on port
    // 0, a host name, the unknown node 77 and a missing last field.
    EXPECT_EQ(field(pushed->count), 2u);
    EXPECT_TRUE(list_has(pushed, addr4("203.0.113.8", 9300)));
}

// A lite document has only node-conf, without route-conf or address-conf; nodes come from the
// built-in network or from texts passed in extra.
std::string lite_text(const TempDir &dir, const std::string &extra) {
    return "{\"node-conf\": {" +
           test_node_conf(dir.path(), "\"litemode\": \"on\", \"listen\": \"9100\"" +
                                          (extra.empty() ? "" : ", " + extra)) +
           "}}";
}

TEST(LiteConf, DefaultNetworkOfFiveNodes) {
    TempDir dir;
    CorePtr core = core_from_json(lite_text(dir, R"("nodeid": "1003")"));
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->node_count, 5u);
    for (uint64_t id = 1001; id <= 1005; ++id) {
        vyn_node *node = vyn_node_find(core.get(), id);
        ASSERT_NE(node, nullptr) << id;
        // The last byte follows the id: 1003 gives 10.1.0.3. The cast is needed because braces do
        // not allow a narrowing conversion.
        const uint8_t tun[4] = {10, 1, 0, static_cast<uint8_t>(id - 1000)};
        EXPECT_EQ(memcmp(node->tun_ipv4, tun, 4), 0);
        uint8_t v6[16];
        inet_pton(AF_INET6, ("64:ff9b::a01:" + std::to_string(id - 1000)).c_str(), v6);
        EXPECT_EQ(memcmp(node->tun_ipv6, v6, 16), 0);
    }
    EXPECT_EQ(core->local_node, vyn_node_find(core.get(), 1003));

    // Node 7 is outside 1001 to 1005, so the default network has no entry for it and creation
    // fails.
    testing::internal::CaptureStdout();
    CorePtr outside = core_from_json(lite_text(dir, R"("nodeid": "7")"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("miss local_node[7] is NULL"),
              std::string::npos);
    EXPECT_EQ(outside, nullptr);
}

TEST(LiteConf, RouteAddressAndIndexTexts) {
    TempDir dir;
    // Entries are split by commas and fields by | or /. "junk" and the entry of node 9, which
    // lacks a netmask, are skipped without refusing the rest.
    CorePtr core = core_from_json(lite_text(
        dir,
        R"("nodeid": "7", "node-route": "7|10.2.0.7|255.255.255.0,8/10.2.0.8/255.255.255.0,8|10.3.0.0|255.255.255.0,junk,9|10.2.0.9",
              "index-address": "198.51.100.2/9001", "node-address": "f|8|192.0.2.8|9008")"));
    ASSERT_NE(core, nullptr);
    // Only nodes 7 and 8 exist: a node-route text takes the place of the five default nodes.
    EXPECT_EQ(core->node_count, 2u);
    vyn_node *eight = vyn_node_find(core.get(), 8);
    ASSERT_NE(eight, nullptr);
    const uint8_t net[4] = {10, 3, 0, 0};
    // The second entry of node 8 becomes a /24 subnet behind it, as a repeated route-conf entry
    // does.
    EXPECT_EQ(vyn_kv32_get_value(vyn_hash32_get(core->subnet_c_map, net, 4)), eight);
    // index-address has no node id, so the address is looked for in the core's index list and not
    // on a node.
    EXPECT_TRUE(list_has(core->index_addresses, addr4("198.51.100.2", 9001)));
    EXPECT_TRUE(list_has(eight->static_addresses.list(), addr4("192.0.2.8", 9008)));
    EXPECT_GE(vyn_check_forward_node_ring(core.get(), 8), 0);
}

TEST(FileConf, NodeConfFile) {
    TempDir dir;
    std::ofstream(dir.file("node.conf")) << "# node\n"
                                            "nodeid 42\n"
                                            "mtu 1400\n"
                                            "listen 9200\n"
                                            "pf-worker 200\n"
                                            "port-detect 5,2000,3000\n"
                                            "zip-level 12\n"
                                            "memory huge\n"
                                            "crypto other\n";
    vyn_conf conf{};
    // The reader is given a folder and looks for node.conf in it.
    strcpy(conf.conf_dir, dir.path().c_str());
    ASSERT_EQ(local_node_file_config(&conf), 0);
    EXPECT_EQ(conf.node_id, 42u);
    EXPECT_EQ(conf.mtu, 1400);
    // A single listen line sets the first port of both families.
    EXPECT_EQ(conf.listen6_ports[0], 9200);
    EXPECT_EQ(conf.listen4_ports[0], 9200);
    EXPECT_STREQ(conf.listen6, "::");
    EXPECT_STREQ(conf.listen4, "");
    // 200 is above the limit and is cut to 128, just as zip-level 12 is cut to 9 below; neither
    // counts as an error.
    EXPECT_EQ(conf.pf_worker_count, 128);
    EXPECT_EQ(conf.unified_forwarding, 0);
    // The first number of "5,2000,3000" is the range and the last one the end.
    EXPECT_EQ(conf.port_detect_range, 5);
    EXPECT_EQ(conf.port_detect_end, 3000);
    EXPECT_EQ(conf.compression_level, 9);
    // The words "huge" and "other" are accepted without an error and give the values checked here,
    // unlike the bad mtu further down.
    EXPECT_EQ(conf.payload_block_size, 65536u);
    EXPECT_EQ(conf.crypto, VYN_CRYPTO_XOR);

    // Opening the stream truncates the file, so this line is all that is left of it.
    std::ofstream(dir.file("node.conf")) << "mtu many\n";
    testing::internal::CaptureStdout();
    // A bad line gives -2 and a missing file -1, so a caller can tell the two apart.
    EXPECT_EQ(local_node_file_config(&conf), -2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("config mtu error in [mtu many]"),
              std::string::npos);
    vyn_conf missing{};
    strcpy(missing.conf_dir, dir.file("none").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(local_node_file_config(&missing), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("miss file"), std::string::npos);
}

TEST(FileConf, RouteFileRelayRoutesAndCount) {
    TempDir dir;
    // The file mixes two kinds of line: an id with address and netmask, and an id with a relay
    // route or a relay mode. Relay hops may be split by commas or slashes.
    std::ofstream(dir.file("route.conf")) << "# routes\n"
                                             "1001|10.1.0.1|255.255.0.0\n"
                                             "1002|10.1.0.2|255.255.0.0\n"
                                             "1001|1002,1003\n"
                                             "1001|1005/0/7\n"
                                             "1002|1001,1003,1004,1005,1006\n"
                                             "1002|1001,1003,1004,1005\n"
                                             "1002|force-balance\n";
    // Counts the two address lines; the five lines with relay settings do not add to it.
    EXPECT_EQ(vyn_get_node_num_from_file(dir.path().c_str()), 2);
    CorePtr core = core_from_json(lite_text(dir, R"("nodeid": "1001")"));
    ASSERT_NE(core, nullptr);
    // The core owns its configuration, and the loader takes the folder from there. It is set only
    // after creation, so the file is read by the explicit call that follows.
    strcpy(core->conf->conf_dir, dir.path().c_str());
    ASSERT_EQ(load_route_node_config(core.get()), 0);
    vyn_node *a = vyn_node_find(core.get(), 1001);
    // Each relay line of a node fills the next row: "1002,1003" is row 0 with two hops and
    // "1005/0/7" is row 1.
    EXPECT_EQ(a->relay_hops[0], 2);
    EXPECT_EQ(a->relay_routes[0][0], 1002u);
    EXPECT_EQ(a->relay_routes[0][1], 1003u);
    EXPECT_EQ(a->relay_hops[1], 1);  // a 0 ends the list
    EXPECT_EQ(a->relay_routes[1][0], 1005u);
    vyn_node *b = vyn_node_find(core.get(), 1002);
    // One word, "force-balance", sets both flags.
    EXPECT_EQ(b->relay_mode, VYN_RELAY_FORCE | VYN_RELAY_BALANCE);
    // Five hops would leave with a ttl the first relay drops: refused; four are kept.
    EXPECT_EQ(b->relay_hops[0], 4);
    EXPECT_EQ(b->relay_routes[0][3], 1005u);
    // The refused line did not use up a row: the four hops landed in row 0 and row 1 is still
    // empty.
    EXPECT_EQ(b->relay_hops[1], 0);
    EXPECT_EQ(vyn_get_node_num_from_file(dir.file("none").c_str()), -1);
}

TEST(PeerConf, PrefixCut) {
    // Lengths that end inside a byte are the delicate ones: 12 keeps half of the second byte, so
    // ffff becomes fff0, and 127 clears just the last bit, so 3 becomes 2. The ends are 0, which
    // clears everything, and 128, which changes nothing.
    struct Case {
        int len;
        const char *in;
        const char *want;
    } cases[] = {{64, "fd00:1:2:3:4:5:6:7", "fd00:1:2:3::"},
                 {12, "ffff:ffff::", "fff0::"},
                 {0, "fd00::1", "::"},
                 {128, "fd00::1", "fd00::1"},
                 {127, "fd00::3", "fd00::2"}};
    for (const Case &tc : cases) {
        uint8_t a[16], want[16];
        inet_pton(AF_INET6, tc.in, a);
        inet_pton(AF_INET6, tc.want, want);
        // Works in place: the address passed in becomes the network.
        get_v6_network_from_prefix_len(tc.len, a);
        EXPECT_EQ(memcmp(a, want, 16), 0) << tc.len;
    }
}

}  // namespace

namespace {

// Stream buffer iterators keep spaces and line ends as they are. A file that cannot be opened
// gives an empty string, which then fails the searches for expected lines.
std::string read_all(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SelfTest, WritesTheEffectiveConfigurationToTheInstanceLog) {
    TempDir dir;
    Doc doc;
    // log-file-path names a folder; the log is then read from network.log inside it.
    doc.node_extra = "\"log-file-path\": \"" + dir.path() + "\", \"mtu\": \"1400\"";
    CorePtr core = core_from_json(doc.text(dir));
    ASSERT_NE(core, nullptr);
    self_test(core.get());
    const std::string log = read_all(dir.file("network.log"));
    // The lines are searched for one by one, so their order and any other output between them do
    // not matter.
    for (const char *line :
         {"Build Time [Hidden]", "selftest daemon='0'", "selftest mtu=1400", "selftest listen='::'",
          "selftest listen='0.0.0.0'", "selftest unified_forwarding=off", "selftest activate tun=0",
          "selftest VYN_LOG_ID_DETECT_WORKER console_level="}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // With the tun device switched off the node table is not listed.
    EXPECT_EQ(log.find("remote node"), std::string::npos);

    testing::internal::CaptureStdout();
    show_description();
    // Compared as a whole, so adding, removing or reordering a registered packet filter changes
    // this text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "registered packet filter: pf_dump pf_filter pf_route pf_crypto_xor pf_crypto_arc4 "
              "pf_crypto_noise\n"
              "Build Time [Hidden]\n");
}

}  // namespace
