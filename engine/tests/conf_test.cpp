// The node-conf reader: defaults, every value form, shortened keys, listen texts, the finishing
// steps and the lite-mode texts it leaves on the thread.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "temp_dir.h"
#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_conf_file.h"
#include "vyn_keys.h"
#include "vyn_pqc_algo.h"

namespace {

// Frees a record in two steps. vyn_conf_free_keys still needs the record to reach its key buffers,
// so it has to run before vyn_conf_release. A unique_ptr skips its deleter when it holds null, so
// neither call is made for a read that gave no record.
struct ConfDeleter {
    void operator()(vyn_conf *c) const {
        vyn_conf_free_keys(c);
        vyn_conf_release(c);
    }
};
using ConfPtr = std::unique_ptr<vyn_conf, ConfDeleter>;

// Owns one parsed JSON tree for the length of a scope. The root is null when the text does not
// parse, and json_object_put accepts null, so the destructor needs no check. Functions take a Doc
// by reference, which keeps the release of the tree in one place.
struct Doc {
    json_object *root;
    explicit Doc(const std::string &text) : root(vyn_json_parse_text(text.c_str())) {}
    ~Doc() { json_object_put(root); }
};

// The tree stays with the caller while the record passes to the ConfPtr. In read_node_conf the
// tree is gone before the record is looked at, so the tests depend on the record holding its own
// copies of the texts.
ConfPtr read_doc(const Doc &doc) {
    return ConfPtr(get_vyn_node_conf_from_json(doc.root));
}

// A record from a node-conf given as the members of its object.
ConfPtr read_node_conf(const std::string &members, std::string *err = nullptr) {
    // The members are pasted between the braces unchanged, so the caller supplies quotes, escapes
    // and commas. Several members may be given in one text, and their order is the order in the
    // document.
    Doc doc("{\"node-conf\": {" + members + "}}");
    // A function that returns a value cannot use ASSERT_NE, so a text that fails to parse is
    // reported here and the read still goes ahead.
    EXPECT_NE(doc.root, nullptr) << members;
    // Capturing starts after the parse, so the text holds only what the reader itself writes.
    // GoogleTest allows one stderr capture at a time, so each start needs its matching
    // GetCapturedStderr before the next read.
    if (err) testing::internal::CaptureStderr();
    ConfPtr c = read_doc(doc);
    if (err) *err = testing::internal::GetCapturedStderr();
    return c;
}

// Three ways to configure nothing: no node-conf at all, an empty one, and one that is an array
// instead of an object. The last must neither fail nor change a value, so all three are held to
// the same list of defaults.
TEST(NodeConf, EmptyConfigurationGivesTheDefaults) {
    for (const char *text : {"{}", "{\"node-conf\": {}}", "{\"node-conf\": []}"}) {
        SCOPED_TRACE(text);
        Doc doc(text);
        ConfPtr c = read_doc(doc);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->mtu, 1280);
        EXPECT_STREQ(c->listen6, "::");
        EXPECT_STREQ(c->listen4, "0.0.0.0");
        EXPECT_EQ(c->listen6_ports[0], 9001);
        EXPECT_EQ(c->listen4_ports[0], 9001);
        EXPECT_EQ(c->crypto, 0);
        EXPECT_EQ(c->node_queue_len, 255);
        EXPECT_EQ(c->index_queue_len, 255);
        EXPECT_EQ(c->index_service_queue_len, 255);
        EXPECT_EQ(c->node_worker, 1);
        EXPECT_EQ(c->index_worker, 1);
        EXPECT_EQ(c->index_service_worker, 1);
        EXPECT_EQ(c->pkt_tracer_worker, 1);
        EXPECT_EQ(c->discover_in_lan_worker, 1);
        EXPECT_EQ(c->reassembly_worker, 1);
        EXPECT_EQ(c->detect_worker, 0);
        EXPECT_EQ(c->noise_worker, 0);
        EXPECT_EQ(c->activate_tun, 1);
        // No folder is configured here, so the names begin at the slash. FileNames below shows the
        // same names behind a folder.
        EXPECT_STREQ(c->map_file, "/vyn.map");
        EXPECT_STREQ(c->pid_file, "/vyn.pid");
        EXPECT_STREQ(c->node_cache_file, "/node_cache.dump");
        EXPECT_STREQ(c->pf_route, "pf_route");
        EXPECT_EQ(c->payload_block_size, 16384u);
        EXPECT_EQ(c->max_heap_blocks, 16384u);
        EXPECT_EQ(c->multi_index_type, 2);
        EXPECT_EQ(c->multi_forward_type, 2);
        EXPECT_EQ(c->address_families, 3);
        EXPECT_EQ(c->ip_conntrack_length, 1024u);
        EXPECT_EQ(c->log_levels[VYN_CONF_LOG_CONSOLE], VYN_CONF_LOG_LEVEL_UNSET);
        EXPECT_EQ(c->log_levels[VYN_CONF_LOG_FIRST_ID + 7], 0);  // the API log id
        EXPECT_EQ(c->pqc_rekey_grace, 5);
        // The expected bytes come from vyn_default_passcode, so this test does not carry a second
        // copy of them. They are compared with memcmp because a passcode is raw bytes and may
        // contain a zero.
        uint8_t passcode[VYN_PASSCODE_SIZE];
        vyn_default_passcode(passcode);
        EXPECT_EQ(memcmp(c->passcode, passcode, sizeof passcode), 0);
        // Only the first six characters are fixed; whatever follows them in the interface name is
        // left open.
        EXPECT_EQ(strncmp(c->if_name, "zs_tun", 6), 0);
    }
}

// One row: the members to read, a getter and the wanted value. Every getter result is widened to
// uint64_t so that fields of different types share a table. Texts are therefore reduced to a
// number first, such as a comparison giving 1 or a strlen.
struct FieldCase {
    const char *members;
    std::function<uint64_t(const vyn_conf &)> field;
    uint64_t want;
};

// A key may be shortened but not lengthened: "mt" sets the MTU to 1400, while "mtux" leaves it at
// 1280. Even the empty key counts as shortened and lands in conf_dir. Some prefixes must not spill
// over: "node-worker" switches the worker off and leaves the queue length at 255, and "pqc-rekey"
// does not set the mode. Values of public-index-service follow the same pattern, so "" and "o"
// switch it on and "onx" does not.
TEST(NodeConf, ValueFormsShortenedKeysAndClamps) {
    // Several rows show one setting acting on another. With ipv6-only an MTU of 1000 is raised to
    // 1280, with ipv4-only it stays 1000. Noise as crypto also starts the noise worker. A public
    // index service turns the tunnel off and keeps its service worker at 1 even when the same text
    // says "off". Queue lengths are clamped for node and index workers, 5 becoming 15 and 20000
    // becoming 8191, but the service queue keeps its 5. The 17 characters of the ifname row are
    // cut to 15.
    const FieldCase cases[] = {
        {R"("nodeid": "18446744073709551615")", [](auto &c) { return c.node_id; }, UINT64_MAX},
        {R"("nodeid": 77)", [](auto &c) { return c.node_id; }, 77},
        {R"("mt": "1400")", [](auto &c) { return c.mtu; }, 1400},
        {R"("mtux": "1400")", [](auto &c) { return c.mtu; }, 1280},
        {R"("": "/x")", [](auto &c) { return c.conf_dir[0] == '/'; }, 1},
        {R"("node-worker-queue": "5")", [](auto &c) { return c.node_queue_len; }, 15},
        {R"("index-worker-queue": "20000")", [](auto &c) { return c.index_queue_len; }, 8191},
        {R"("index-worker-service-queue": "5")", [](auto &c) { return c.index_service_queue_len; },
         5},
        {R"("index-worker": "off")", [](auto &c) { return c.index_worker; }, 0},
        {R"("index-worker": "maybe")", [](auto &c) { return c.index_worker; }, 1},
        {R"("node-worker": "off")", [](auto &c) { return c.node_worker; }, 0},
        {R"("node-worker": "off")", [](auto &c) { return c.node_queue_len; }, 255},
        {R"("set-tun": "off")", [](auto &c) { return c.activate_tun; }, 0},
        {R"("quiet": "no")", [](auto &c) { return c.quiet; }, 0},
        {R"("crypto": "aes")", [](auto &c) { return c.crypto; }, VYN_CRYPTO_ARC4},
        {R"("crypto": "xor")", [](auto &c) { return c.crypto; }, VYN_CRYPTO_XOR},
        {R"("crypto": "none")", [](auto &c) { return c.crypto; }, 0},
        {R"("crypto": "noise")", [](auto &c) { return c.crypto; }, VYN_CRYPTO_NOISE},
        {R"("crypto": "noise")", [](auto &c) { return c.noise_worker; }, 1},
        {R"("enterprise-crypto-enabled": true)", [](auto &c) { return c.enterprise_crypto; }, 1},
        {R"("enterprise-crypto-enabled": "yes")", [](auto &c) { return c.enterprise_crypto; }, 0},
        {R"("public-index-service": "")", [](auto &c) { return c.public_index_service; }, 1},
        {R"("public-index-service": "o")", [](auto &c) { return c.public_index_service; }, 1},
        {R"("public-index-service": "onx")", [](auto &c) { return c.public_index_service; }, 0},
        {R"("public-index-service": "on")", [](auto &c) { return c.activate_tun; }, 0},
        {R"("public-index-service": "on")", [](auto &c) { return c.index_service_worker; }, 1},
        {R"("public-index-service": "on", "index-service-worker": "off")",
         [](auto &c) { return c.index_service_worker; }, 1},
        {R"("multi-index-type": "full")", [](auto &c) { return c.multi_index_type; }, 3},
        {R"("multi-index-type": "simple-fault-tolerant")",
         [](auto &c) { return c.multi_index_type; }, 1},
        {R"("multi-forward-type": "simple-latency")", [](auto &c) { return c.multi_forward_type; },
         4},
        {R"("multi-forward-type": "other")", [](auto &c) { return c.multi_forward_type; }, 4},
        {R"("unified-forwarding": "hyper")", [](auto &c) { return c.unified_forwarding; }, 4},
        {R"("crypto-key-update-interval": "hourly")", [](auto &c) { return c.key_update_interval; },
         2},
        {R"("ipv6-only": "on", "mtu": "1000")", [](auto &c) { return c.mtu; }, 1280},
        {R"("ipv4-only": "on", "mtu": "1000")", [](auto &c) { return c.mtu; }, 1000},
        {R"("ipv4-only": "off")", [](auto &c) { return c.address_families; }, 3},
        {R"("multi-socket": "on")", [](auto &c) { return c.socket4_count; }, 5},
        {R"("discover-in-lan-interval": "abc")", [](auto &c) { return c.discover_in_lan_interval; },
         0},
        {R"("ip-conntrack-length": "4096")", [](auto &c) { return c.ip_conntrack_length; }, 4096},
        {R"("websocket-log-level": "4")",
         [](auto &c) { return c.log_levels[VYN_CONF_LOG_FIRST_ID + 9]; }, 4},
        {R"("websocket-log-level": "4")",
         [](auto &c) { return c.log_levels[VYN_CONF_LOG_FIRST_ID + 10]; }, 4},
        {R"("fragment-log-level": "3")",
         [](auto &c) { return c.log_levels[VYN_CONF_LOG_FIRST_ID + 14]; }, 3},
        {R"("console-log-level": "2")", [](auto &c) { return c.log_levels[VYN_CONF_LOG_CONSOLE]; },
         2},
        {R"("pqc-rekey": "full")", [](auto &c) { return c.pqc_rekey_mode; }, 0},
        {R"("pqc-rekey-mode": "full")", [](auto &c) { return c.pqc_rekey_mode; }, 2},
        {R"("pqc-rekey-interval-sec": "0")", [](auto &c) { return c.pqc_rekey_interval; }, 0},
        {R"("pqc-rekey-interval-sec": "86400")", [](auto &c) { return c.pqc_rekey_interval; },
         86400},
        {R"("pqc-rekey-bytes": "1G")", [](auto &c) { return c.pqc_rekey_bytes; }, 1073741824},
        {R"("pqc-rekey-bytes": "")", [](auto &c) { return c.pqc_rekey_bytes; }, 0},
        {R"("pqc-kem-algo-type": "ML-KEM-768")", [](auto &c) { return c.pqc_kem_algo_type; },
         VYN_PQC_KEM_ML_KEM_768},
        {R"("memory": "huge")", [](auto &c) { return c.payload_block_size; }, 16384},
        {R"("log-udp4": null)", [](auto &c) { return strcmp(c.log_udp4, "127.0.0.1:8666") == 0; },
         1},
        {R"("ifname": "abcdefghijklmnopq")", [](auto &c) { return strlen(c.if_name); }, 15},
    };
    // Each row reads into a new record, so rows can be added, removed or reordered without
    // affecting one another.
    for (const FieldCase &fc : cases) {
        SCOPED_TRACE(fc.members);
        ConfPtr c = read_node_conf(fc.members);
        // The getter dereferences the record, so a null one has to end the test here.
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(fc.field(*c), fc.want);
    }
}

// A value outside its range is not clamped to the nearest limit but replaced by a fixed fallback.
// For example "10M" is 10 * 1048576 = 10485760 bytes, under the minimum of 50 * 1048576 =
// 52428800, so the byte limit becomes 0 and not 50 MB.
TEST(NodeConf, OutOfRangeRekeyValuesWarnAndFallBack) {
    struct Case {
        const char *members;
        std::function<uint64_t(const vyn_conf &)> field;
        uint64_t want;
        const char *warning;
    } cases[] = {
        {R"("pqc-rekey-interval-sec": "30")", [](auto &c) { return c.pqc_rekey_interval; }, 0,
         "pqc-rekey-interval-sec=30 out of range (60-86400), disabling"},
        {R"("pqc-rekey-bytes": "10M")", [](auto &c) { return c.pqc_rekey_bytes; }, 0,
         "pqc-rekey-bytes=10485760 below minimum (50Mb), disabling"},
        {R"("pqc-rekey-grace-sec": "0")", [](auto &c) { return c.pqc_rekey_grace; }, 5,
         "pqc-rekey-grace-sec=0 out of range (1-60), using default 5"},
        {R"("pqc-rekey-mode": "heavy")", [](auto &c) { return c.pqc_rekey_mode; }, 0,
         "Invalid pqc-rekey-mode value: 'heavy', defaulting to 'none'"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.members);
        std::string err;
        ConfPtr c = read_node_conf(tc.members, &err);
        // The wanted value alone proves little: a grace of 5 is also the default. The warning
        // checked next shows that the member was really read and refused.
        EXPECT_EQ(tc.field(*c), tc.want);
        EXPECT_NE(err.find(tc.warning), std::string::npos) << err;
    }
}

// A bare port applies to both families. A text with an address sets only its own family and leaves
// the other at its default address and port 9001. For IPv6 the port stands inside the brackets
// after the last colon, so "[:::9003]" splits into "::" and 9003.
TEST(NodeConf, ListenForms) {
    struct Case {
        const char *listen;
        const char *addr6;
        uint16_t port6;
        const char *addr4;
        uint16_t port4;
    } cases[] = {
        {"9002", "::", 9002, "0.0.0.0", 9002},
        {"10.0.0.1:9002", "::", 9001, "10.0.0.1", 9002},
        {"[2001:db8::1:9002]", "2001:db8::1", 9002, "0.0.0.0", 9001},
        {"[:::9003]", "::", 9003, "0.0.0.0", 9001},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.listen);
        ConfPtr c = read_node_conf(std::string("\"listen\": \"") + tc.listen + "\"");
        EXPECT_STREQ(c->listen6, tc.addr6);
        EXPECT_EQ(c->listen6_ports[0], tc.port6);
        EXPECT_STREQ(c->listen4, tc.addr4);
        EXPECT_EQ(c->listen4_ports[0], tc.port4);
    }
}

// check_listen_string sorts a text by its form: brackets mean IPv6, a dotted address with a port
// IPv4, digits alone a port. The ListenForms table above covers the same three forms through the
// whole reader.
TEST(NodeConf, ListenTextHelpers) {
    EXPECT_EQ(check_listen_string("[:::9001]"), VYN_LISTEN_IPV6);
    EXPECT_EQ(check_listen_string("0.0.0.0:9001"), VYN_LISTEN_IPV4);
    EXPECT_EQ(check_listen_string("9001"), VYN_LISTEN_PORT);
    char addr[8];
    uint16_t port = 0;
    // A long address is cut to the field; the port is still read.
    EXPECT_EQ(vyn_setup_listen_addr_port(addr, sizeof addr, &port, "192.168.100.200:77", 2), 77);
    EXPECT_STREQ(addr, "192.168");
    EXPECT_EQ(port, 77);
    // The port gets a value that the text does not contain, so a failed call that still wrote to
    // it would show. The call returns 0 and the 5 has to survive.
    port = 5;
    EXPECT_EQ(vyn_setup_listen_addr_port(addr, sizeof addr, &port, "::1:9", 10), 0);
    EXPECT_EQ(port, 5);
}

// Units are powers of 1024, so "2k" is 2048 and "1 G" is 1073741824. Case, a space before the unit
// and a trailing "b" or "iB" make no difference. An unknown unit leaves the plain number, "12x"
// giving 12, and a text without a leading number gives 0. A product too large for 64 bits stops at
// UINT64_MAX and does not wrap round.
TEST(NodeConf, ByteSizes) {
    struct Case {
        const char *text;
        uint64_t want;
    } cases[] = {{"50M", 52428800},   {"50 mb", 52428800},
                 {"50MiB", 52428800}, {"7", 7},
                 {"2k", 2048},        {"1 G", 1073741824},
                 {"abc", 0},          {"", 0},
                 {"12x", 12},         {"99999999999999999999G", UINT64_MAX}};
    for (const Case &tc : cases) EXPECT_EQ(parse_byte_size(tc.text), tc.want) << tc.text;
}

// Signature keys are written in hex, two characters for each byte. Their right length depends on
// the scheme, so the member that names the scheme has to stand before the keys in the document.
TEST(NodeConf, SignatureKeysNeedTheSchemeFirstAndTheExactLength) {
    // The key sizes are taken from the algorithm's own entry, so the texts built below always fit
    // the scheme.
    const vyn_pqc_ds_algo_info *info = vyn_pqc_ds_get_algo_info(VYN_PQC_DS_ML_DSA_44);
    ASSERT_NE(info, nullptr);
    std::string pub(2 * info->public_key_size, 'a');
    std::string priv(2 * info->secret_key_size, '0');
    // The private key now starts with "0f", which must decode to 0x0f. Swapped halves would give
    // 0xf0, a mistake the public key of repeated "aa" could not reveal.
    priv[1] = 'f';

    // The key is valid but comes before its scheme. It is dropped without spoiling the rest of the
    // read: the scheme is still taken, the pointer stays null and the loaded flag stays 0.
    ConfPtr before = read_node_conf("\"pqc-sign-public-key\": \"" + pub +
                                    "\", \"pqc-ds-algo-type\": \"ml-dsa-44\"");
    EXPECT_EQ(before->pqc_ds_algo_type, static_cast<uint32_t>(VYN_PQC_DS_ML_DSA_44));
    EXPECT_EQ(before->pqc_sign_public_key, nullptr);
    EXPECT_EQ(before->pqc_sign_public_key_loaded, 0);

    ConfPtr after =
        read_node_conf("\"pqc-ds-algo-type\": \"ml-dsa-44\", \"pqc-sign-public-key\": \"" + pub +
                       "\", \"pqc-sign-private-key\": \"" + priv + "\"");
    ASSERT_NE(after->pqc_sign_public_key, nullptr);
    EXPECT_EQ(after->pqc_sign_public_key_loaded, 1);
    // Lengths count decoded bytes, half the number of hex characters. The hex text of the public
    // key is kept next to the bytes.
    EXPECT_EQ(after->pqc_sign_public_key_len, info->public_key_size);
    EXPECT_EQ(after->pqc_sign_public_key[0], 0xaa);
    EXPECT_STREQ(after->pqc_sign_public_key_hex, pub.c_str());
    ASSERT_NE(after->pqc_sign_private_key, nullptr);
    EXPECT_EQ(after->pqc_sign_private_key[0], 0x0f);
    EXPECT_EQ(after->pqc_sign_private_key_len, info->secret_key_size);

    // One character short, or a character that is no hex digit: ignored.
    for (const std::string &bad : {pub.substr(1), std::string(pub).replace(4, 1, "x")}) {
        // The scheme comes first for both texts, so the order cannot be what makes the key be
        // ignored. The first text is too short, the second has the right length but an "x" at
        // index 4.
        ConfPtr c = read_node_conf(
            "\"pqc-ds-algo-type\": \"ml-dsa-44\", \"pqc-sign-public-key\": \"" + bad + "\"");
        EXPECT_EQ(c->pqc_sign_public_key, nullptr);
        EXPECT_EQ(c->pqc_sign_public_key_loaded, 0);
    }
}

TEST(NodeConf, FileNames) {
    TempDir dir;
    // Lite mode has no folder. Its files go to /tmp with the listen port in their names, so
    // instances on different ports do not share them.
    ConfPtr lite = read_node_conf(R"("litemode": "on", "listen": "9100")");
    EXPECT_EQ(lite->lite_mode, 1);
    EXPECT_STREQ(lite->conf_dir, "");
    EXPECT_STREQ(lite->pid_file, "/tmp/vyn.9100.pid");
    EXPECT_STREQ(lite->map_file, "/tmp/vyn.9100.map");
    EXPECT_STREQ(lite->node_cache_file, "/tmp/node_cache.9100.dump");

    // The folder is made absolute and the files follow it; a given map file wins.
    ConfPtr folder = read_node_conf("\"conf\": \"" + dir.path() + "/../" +
                                    dir.path().substr(dir.path().rfind('/') + 1) + "\"");
    // The folder was given as its own path followed by "/.." and its last part, for example
    // /tmp/a/../a. Getting the plain path back shows that the ".." was resolved.
    EXPECT_EQ(std::string(folder->conf_dir), dir.path());
    EXPECT_EQ(std::string(folder->map_file), dir.file("vyn.map"));
    EXPECT_EQ(std::string(folder->node_cache_file), dir.file("node_cache.dump"));
    ConfPtr ctl = read_node_conf("\"conf\": \"" + dir.path() + "\", \"ctl-block\": \"" +
                                 dir.file("other.map") + "\"");
    // The "ctl-block" member replaces the map file only; the pid file still follows the folder.
    EXPECT_EQ(std::string(ctl->map_file), dir.file("other.map"));
    EXPECT_EQ(std::string(ctl->pid_file), dir.file("vyn.pid"));
}

TEST(NodeConf, WebsocketAndLocalMdsSettings) {
    // The two mds-conf entries each hold half of the settings. The address and port come from the
    // first, the password and URL from the second, and the reader gathers them into one set of
    // fields.
    Doc doc(R"({"node-conf": {"node-type-fwd": "true"},
        "websocket-conf": {"websocket-server": {"node-id": "55", "interface-name": "eth9",
                                                "listen": "9200", "max-connections": "64"},
                           "websocket-client": {}},
        "mds-conf": [{"address-v4": "10.1.1.1", "port": "6379"},
                     {"password": "pw", "address-url": "redis.example"}]})");
    ConfPtr c = read_doc(doc);
    EXPECT_EQ(c->ws_server_node_id, 55u);
    EXPECT_STREQ(c->ws_server_if_name, "eth9");
    // One listen port serves both families.
    EXPECT_EQ(c->ws_port4, 9200);
    EXPECT_EQ(c->ws_port6, 9200);
    EXPECT_EQ(c->ws_max_connections, 64u);
    EXPECT_EQ(c->ws_server_worker, 1);
    // The client section is an empty object, so its presence alone is enough to start the client
    // worker.
    EXPECT_EQ(c->ws_client_worker, 1);
    EXPECT_EQ(c->mds_client_worker, 1);
    // Type 1 takes both the node-type-fwd member and a password in the MDS list. The two documents
    // below each leave something out and stay at type 0.
    EXPECT_EQ(c->local_node_type, 1u);
    EXPECT_EQ(c->mds_port4, 6379);
    EXPECT_STREQ(c->mds_address4, "10.1.1.1");
    EXPECT_STREQ(c->mds_url, "redis.example");

    // Without "node-type-fwd" the MDS list is not the local node's concern.
    Doc plain(R"({"mds-conf": [{"address-v4": "10.1.1.1", "port": "1", "password": "p"}]})");
    ConfPtr p = read_doc(plain);
    EXPECT_EQ(p->mds_client_worker, 0);
    EXPECT_EQ(p->local_node_type, 0u);
    // A forward node whose list lacks a password keeps type 0 but runs the MDS client.
    Doc partial(R"({"node-conf": {"node-type-fwd": "true"}, "mds-conf": [{"port": "1"}]})");
    ConfPtr q = read_doc(partial);
    EXPECT_EQ(q->mds_client_worker, 1);
    EXPECT_EQ(q->local_node_type, 0u);
}

// These values are not in the record: the reader leaves them in vyn_conf_ext_lite and the is_
// flags of the calling thread. They have to be looked at before the next read on that thread,
// which replaces them.
TEST(NodeConf, ThreadLocalValues) {
    Doc doc(R"({"node-conf": {"node-route": "7|10.2.0.7|255.255.255.0", "index-address":
        "198.51.100.2/9001", "selftest": "on", "trace": "on", "address-secure": "off"}})");
    ConfPtr c = read_doc(doc);
    ASSERT_NE(vyn_conf_ext_lite.node_route, nullptr);
    EXPECT_STREQ(vyn_conf_ext_lite.node_route, "7|10.2.0.7|255.255.255.0");
    EXPECT_STREQ(vyn_conf_ext_lite.index_address, "198.51.100.2/9001");
    // A text that was not configured is null, not an empty string, so users of these fields can
    // tell the two apart.
    EXPECT_EQ(vyn_conf_ext_lite.node_address, nullptr);
    EXPECT_EQ(is_self_test, 1);
    EXPECT_EQ(is_trace, 1);
    EXPECT_EQ(is_verbose, 0);
    EXPECT_EQ(c->addr_secure, 0);
    // The next read starts from scratch.
    Doc empty("{}");
    ConfPtr d = read_doc(empty);
    EXPECT_EQ(vyn_conf_ext_lite.node_route, nullptr);
    EXPECT_EQ(is_self_test, 0);
    // Address security is on unless it is switched off, so the second record has 1 although the
    // first read set 0.
    EXPECT_EQ(d->addr_secure, 1);
}

TEST(NodeConf, TextHelpers) {
    // The helper hands the name back when it is a domain name and gives null for an address
    // literal, IPv4 or IPv6.
    EXPECT_STREQ(check_domain_name("relay.example.com"), "relay.example.com");
    EXPECT_EQ(check_domain_name("10.0.0.1"), nullptr);
    EXPECT_EQ(check_domain_name("fe80::a"), nullptr);
    // Comparing with a std::string compares the characters. With two plain char pointers only the
    // addresses would be compared.
    EXPECT_EQ(check_node_route("1001|1002,1003"), std::string("1001|1002,1003"));
    EXPECT_EQ(check_node_route("1001|10.0.0.1"), nullptr);
    // The separator that comes first decides: 0 for a slash, 1 for a bar, -1 when there is
    // neither.
    EXPECT_EQ(vyn_test_field_separator("a/b|c"), 0);
    EXPECT_EQ(vyn_test_field_separator("a|b/c"), 1);
    EXPECT_EQ(vyn_test_field_separator("abc"), -1);

    const char *text = "one,two,,three";
    const char *want[] = {"one", "two", "", "three"};
    for (const char *w : want) {
        char item[8];
        // The length works both ways: it goes in as the buffer size and comes back as the item
        // length. It has to be set again for each item, or the second call would see a buffer of 3
        // bytes after "one".
        size_t len = sizeof item;
        // Each call returns the place after the comma, which is where the next call starts. Two
        // commas in a row give an empty item, so positions in a list are kept.
        text = vyn_string_pattern(text, item, &len);
        EXPECT_STREQ(item, w);
        EXPECT_EQ(len, strlen(w));
    }
    // After the last item the returned pointer stands on the terminator, which is how a caller
    // knows that the list is finished.
    EXPECT_EQ(*text, '\0');
    // An item longer than the buffer is cut and the rest of it skipped.
    char item[4];
    size_t len = sizeof item;
    // Three characters and the terminator fill the buffer. The return value must still skip
    // "defg", or the tail of a long item would be taken for the next one.
    const char *rest = vyn_string_pattern("abcdefg,h", item, &len);
    EXPECT_STREQ(item, "abc");
    EXPECT_STREQ(rest, "h");
}

// The whole text has to be one JSON value. Anything after it, as in "{} x", or a word cut short,
// as in "nul", gives null, while white space around the value is accepted. Numbers and arrays pass
// too, so a caller that needs an object must check for that itself.
TEST(NodeConf, WholeDocumentParse) {
    for (const char *bad : {"", "{", "{} x", "{\"a\":}", "nul"}) {
        json_object *o = vyn_json_parse_text(bad);
        EXPECT_EQ(o, nullptr) << bad;
        // The release also runs for the null that is expected here, so a text that parses against
        // expectation does not leak.
        json_object_put(o);
    }
    for (const char *good : {"{}", " {\"a\": 1}\n", "42", "[1]"}) {
        json_object *o = vyn_json_parse_text(good);
        EXPECT_NE(o, nullptr) << good;
        json_object_put(o);
    }
}

// What an instance keeps of its start configuration (and may later answer with) holds no
// private key and no MDS password; everything else stays.
TEST(NodeConf, SecretsAreStrippedFromTheKeptConfiguration) {
    // Each value is searched for in the whole printed document, so a secret one must not occur
    // inside a value that is kept. The repeated letters differ from row to row for this reason.
    struct Member {
        const char *section;  // "node" or "mds"
        const char *key;
        std::string value;
        bool secret;
    };
    // Stripping has to recognise shortened keys just as the reader does. If only the full
    // "password" were matched, the value under "pass" would remain in the kept text.
    const Member members[] = {
        {"node", "nodeid", "1", false},
        {"node", "channel-private-key", std::string(128, 'e'), true},
        {"node", "channel-public-key", std::string(64, 'a'), false},
        {"node", "ckc-private-key", std::string(64, 'd'), true},
        {"node", "ckc-public-key", std::string(64, 'b'), false},
        {"node", "data-private-key", std::string(64, '9'), true},
        {"node", "pqc-sign-private-key", std::string(80, 'f'), true},
        {"node", "pqc-sign-public-key", std::string(80, 'c'), false},
        {"mds", "address-v4", "127.0.0.7", false},
        {"mds", "port", "6379", false},
        {"mds", "password", "hunter-two-pw", true},
        {"mds", "pass", "shortened-key-pw", true},  // read as "password"
    };
    std::string node, mds;
    for (const Member &m : members) {
        std::string &to = std::string(m.section) == "node" ? node : mds;
        // The separator is added only when the list already has a member, which keeps the joined
        // text valid JSON.
        to += std::string(to.empty() ? "" : ", ") + "\"" + m.key + "\": \"" + m.value + "\"";
    }
    json_object *root = vyn_json_parse_text(
        ("{\"node-conf\": {" + node + "}, \"mds-conf\": [{" + mds + "}]}").c_str());
    ASSERT_NE(root, nullptr);
    vyn_conf_strip_secrets(root);
    // json-c owns the text it returns and frees it with the object, so it is copied into a string.
    // It is printed after the strip because the tree is changed in place.
    const std::string kept = json_object_to_json_string(root);
    for (const Member &m : members) {
        // One comparison checks both directions: a secret value must be missing and any other
        // value must still be there.
        EXPECT_EQ(kept.find(m.value) == std::string::npos, m.secret) << m.key;
    }
    json_object_put(root);
}

}  // namespace
