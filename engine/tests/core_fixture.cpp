/*
 * Builds a working engine core in memory from a configuration and a list of nodes, runs its
 * primary loop on request and tears it down again. What the fixture needs beyond the core itself
 * is kept in a State record, found through a global table keyed by the core's address. The tun
 * driver callbacks use the same table to reach the test's socket end and the list of recorded
 * routes. The order is create, then start_loop if wanted, then destroy, which also cleans up a
 * core that create could only partly build.
 */
#include "core_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "ed25519/ed25519.h"
#include "vyn_address.h"
#include "vyn_core_keys.h"
#include "vyn_ctl_block.h"
#include "vyn_hash32.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_subnet.h"
#include "vyn_time.h"

namespace fixture {
namespace {

// The loop thread is given a pointer to arg, so the record must stay at one address until that
// thread is joined; holding it by unique_ptr ensures this.
struct State {
    std::string temp_dir;  // removed by destroy when the fixture made it
    // -1 until the driver's open has run. The descriptor is owned here and closed on a reopen or
    // by destroy.
    int tun_peer = -1;
    uint8_t tun_offload = 0;
    std::vector<RouteCall> routes;
    pthread_t loop{};
    bool loop_started = false;
    vyn_api_thread_arg arg{};
};

// Guards the table's structure. state_of hands out a plain pointer after unlocking, so a core must
// not be destroyed while another thread still works with its record.
std::mutex g_lock;
std::map<const vyn_core *, std::unique_ptr<State>> g_states;

State *state_of(const vyn_core *core) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_states.find(core);
    return it == g_states.end() ? nullptr : it->second.get();
}

// The in-memory driver is handed the tun part of a core of this fixture.
vyn_core *fixture_core(vyn_tun_dev *dev) {
    // A downcast from the base part to the whole core, valid only because the driver is never
    // given a device that stands alone.
    return static_cast<vyn_core *>(dev);
}

int mem_init(vyn_tun_dev *dev) {
    vyn_core *core = fixture_core(dev);
    // -1 marks the device as closed, which mem_open checks for; 0 would be a valid descriptor.
    core->tun_fd = -1;
    return 0;
}

// Fails when the device is already open or no socket pair can be made. Datagram sockets keep
// packet boundaries, so one read returns one packet, as with a tun device.
int mem_open(vyn_tun_dev *dev) {
    vyn_core *core = fixture_core(dev);
    if (core->tun_fd != -1) return -1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    // Only the engine's end is made non-blocking; reads by the test on the other end wait unless
    // it asks otherwise.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    // Room for many packets in flight, as a tun queue has.
    const int buf = 4 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    core->tun_fd = sv[0];
    core->tun_queues = 1;
    if (State *s = state_of(core)) {
        // After a close and reopen the old far end is still held here and would leak if it were
        // simply overwritten.
        if (s->tun_peer >= 0) close(s->tun_peer);
        s->tun_peer = sv[1];
        core->tun_offload = s->tun_offload;
    } else {
        // Without a record nobody could ever reach or close the far end, so it is closed at once.
        close(sv[1]);
    }
    return 0;
}

ssize_t mem_read(vyn_tun_dev *dev, void *buf, size_t size) {
    vyn_core *core = fixture_core(dev);
    return read(core->tun_fd, buf, size);
}

ssize_t mem_write(vyn_tun_dev *dev, const void *buf, size_t len) {
    vyn_core *core = fixture_core(dev);
    // When the test does not drain its end, a full queue makes this return -1 at once and the
    // calling thread is not held up.
    return send(core->tun_fd, buf, len, MSG_DONTWAIT);
}

// Closes the engine's end only. The far end stays with the record, so the test's descriptor
// remains valid after the core has closed its device.
int mem_close(vyn_tun_dev *dev) {
    vyn_core *core = fixture_core(dev);
    if (core->tun_fd >= 0) {
        close(core->tun_fd);
        core->tun_fd = -1;
    }
    core->tun_queues = 0;
    core->tun_offload = 0;
    return 0;
}

void mem_release(vyn_tun_dev *) {}

std::string text4(const uint8_t *a) {
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a, t, sizeof(t));
    return t;
}

// Reports success in any case, so the core goes on as if the system had taken the route; for a
// core without a record the call is dropped.
int record(vyn_core *core, RouteCall call) {
    if (State *s = state_of(core)) s->routes.push_back(std::move(call));
    return 0;
}

int mem_route4_add(vyn_tun_dev *dev, const uint8_t dst[4], const uint8_t mask[4]) {
    vyn_core *core = fixture_core(dev);
    uint32_t m;
    memcpy(&m, mask, 4);
    return record(core, {true, false, text4(dst), __builtin_popcount(m)});
}
int mem_route4_del(vyn_tun_dev *dev, const uint8_t dst[4], const uint8_t mask[4]) {
    vyn_core *core = fixture_core(dev);
    uint32_t m;
    memcpy(&m, mask, 4);
    return record(core, {false, false, text4(dst), __builtin_popcount(m)});
}
int mem_route6_add(vyn_tun_dev *dev, const uint8_t dst[16], int prefix) {
    vyn_core *core = fixture_core(dev);
    char t[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, dst, t, sizeof(t));
    return record(core, {true, true, t, prefix});
}
int mem_route6_del(vyn_tun_dev *dev, const uint8_t dst[16], int prefix) {
    vyn_core *core = fixture_core(dev);
    char t[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, dst, t, sizeof(t));
    return record(core, {false, true, t, prefix});
}

// True only if the text was read as an IPv4 address; out is overwritten either way.
bool parse_endpoint(const std::string &text, vyn_address *out) {
    *out = vyn_get_address4_from_string(text.c_str());
    return out->type == VYN_AF_INET;
}

void fail(const char *what) {
    fprintf(stderr, "fixture: %s\n", what);
}

}  // namespace

// Filled by position, so the entries must follow the member order of vyn_tun_drv. The last three
// operations are left null.
const vyn_tun_drv memory_tun = {mem_init,       mem_open,       mem_read,       mem_write,
                                mem_close,      mem_release,    mem_route4_add, mem_route4_del,
                                mem_route6_add, mem_route6_del, nullptr,        nullptr,
                                nullptr};

// The seed is the id repeated four times with the last byte altered. The same id gives the same
// pair everywhere, so two cores that know each other's ids agree on keys without exchanging any.
void node_keys(uint64_t id, uint8_t public_key[32], uint8_t private_key[64]) {
    uint8_t seed[32];
    for (int i = 0; i < 4; i++) memcpy(seed + 8 * i, &id, 8);
    seed[31] ^= 0x5a;
    ed25519_create_keypair(public_key, private_key, seed);
}

void default_conf(vyn_conf *c, const std::string &dir) {
    // The reader's own defaults, then what a core without the workers of later versions and
    // without the start configuration's folder and name choice needs.
    memset(c, 0, sizeof(*c));
    vyn_conf_set_defaults(c);
    snprintf(c->conf_dir, sizeof(c->conf_dir), "%s", dir.c_str());
    snprintf(c->map_file, sizeof(c->map_file), "%s/vyn.map", dir.c_str());
    snprintf(c->if_name, sizeof(c->if_name), "zs_tun0");
    snprintf(c->listen6, sizeof(c->listen6), "::");
    snprintf(c->listen4, sizeof(c->listen4), "0.0.0.0");
    c->index_worker = 0;
    c->index_service_worker = 0;
    c->pkt_tracer_worker = 0;
    c->discover_in_lan_worker = 0;
    c->reassembly_worker = 0;
    c->addr_secure = 0;  // whole addresses in the logs the tests read
}

// Works on a copy of the configuration. The steps depend on each other: control block and maps
// before nodes, the local keys before the peers' shared secrets, nodes and subnets before the
// control block is finished, and workers after that.
vyn_core *create(const vyn_conf &conf_in, const Options &opt) {
    auto state = std::make_unique<State>();
    state->tun_offload = opt.tun_offload;
    vyn_conf conf = conf_in;
    std::string dir = opt.dir;
    // temp_dir is set only in this branch, so destroy never deletes a folder the caller supplied.
    // With a supplied folder the paths already in the configuration are kept.
    if (dir.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-core-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so tmpl holds the real path afterwards.
        if (mkdtemp(tmpl.data()) == nullptr) return nullptr;
        dir = tmpl;
        state->temp_dir = dir;
        snprintf(conf.conf_dir, sizeof(conf.conf_dir), "%s", dir.c_str());
        snprintf(conf.map_file, sizeof(conf.map_file), "%s/vyn.map", dir.c_str());
    }
    conf.node_id = opt.local_id;
    if (opt.verbose) {
        conf.quiet = 0;
        memset(conf.log_levels, 3, VYN_CONF_LOG_FIRST_ID + VYN_LOG_ID_COUNT);
    }
    vyn_core *core = vyn_core_alloc(&conf, conf.max_heap_blocks, 0);
    if (core == nullptr) {
        fail("core");
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // Registered before the steps below that can fail, because destroy finds the temporary
        // folder through this table.
        g_states[core] = std::move(state);
    }
    core->tun_drv = opt.drv != nullptr ? opt.drv : &memory_tun;
    core->log = vyn_log_ctx_create();
    if (core->log == nullptr || init_ctl_block(core, opt.capacity) != 0 ||
        vyn_core_init_locks(core) != 0) {
        fail("control block");
        destroy(core);
        return nullptr;
    }
    setup_log_ctx(core->conf, core->log);
    vyn_core_attach_ctl_block(core);
    if (vyn_core_create_maps(core) != 0) {
        fail("maps");
        destroy(core);
        return nullptr;
    }
    // Must come before the node loop, which uses the local private key for every peer's key
    // exchange.
    node_keys(opt.local_id, core->ed25519_public_key, core->ed25519_private_key);
    vyn_update_time_seed(core, static_cast<int64_t>(vyn_timestamp_sec()));

    for (const Peer &p : opt.nodes) {
        // The next unused slot. The count is raised only at the end of the loop body, once the
        // node is filled in and entered in the maps.
        vyn_node *n = vyn_node_at(core, core->node_count);
        if (n == nullptr) {
            fail("node table full");
            destroy(core);
            return nullptr;
        }
        vyn_node_reset(n, p.id);
        n->type = p.type;
        inet_pton(AF_INET, p.tun4.c_str(), n->tun_ipv4);
        inet_pton(AF_INET, p.netmask.c_str(), n->tun_netmask);
        for (int i = 0; i < 4; i++) n->tun_subnet[i] = n->tun_ipv4[i] & n->tun_netmask[i];
        if (!p.tun6.empty()) {
            inet_pton(AF_INET6, p.tun6.c_str(), n->tun_ipv6);
            n->tun_ipv6_prefix_len = 96;
            vyn_node_map_add_tun6(core, n->tun_ipv6, n);
        }
        vyn_node_secrets *sec = vyn_node_secrets_of(core, n);
        if (p.id == opt.local_id) {
            memcpy(n->public_key, core->ed25519_public_key, 32);
        } else {
            uint8_t priv[64];
            node_keys(p.id, n->public_key, priv);
            // The peer's public key with the local private key yields the same secret that the
            // peer's core computes from its own side. The local node needs none and takes the
            // branch above.
            ed25519_key_exchange(sec->shared_secret, n->public_key, core->ed25519_private_key);
        }
        vyn_node_map_add(core, n);
        vyn_node_map_add_tun4(core, n->tun_ipv4, n);
        for (const std::string &r : p.routed) {
            const size_t slash = r.find('/');
            uint8_t net[4];
            inet_pton(AF_INET, r.substr(0, slash).c_str(), net);
            const int bits = std::stoi(r.substr(slash + 1));
            vyn_hash32_map *m = bits == 8    ? core->subnet_a_map
                                : bits == 16 ? core->subnet_b_map
                                             : core->subnet_c_map;
            // The length 0 passes the node as a pointer value, so a lookup leads to the node's
            // slot itself and not to a copy.
            vyn_hash32_store(m, net, 4, n, 0);
        }
        if (!p.endpoint.empty()) {
            vyn_address a{};
            // An endpoint that does not parse as IPv4 is passed over without an error; the node
            // then simply has no configured address.
            if (parse_endpoint(p.endpoint, &a)) {
                n->conf_addr4 = a;
                vyn_address_list_update(n->static_addresses.list(), &a);
                vyn_node_address_enter(core, n, &a);
                vyn_node_set_udp_bits(n, VYN_UDP_CONF4);
            }
        }
        core->node_count++;
    }
    vyn_init_node_key512(core);
    core->local_node = vyn_node_find(core, opt.local_id);
    // The caller must list the local node itself: default Options, with id 1 and no nodes, end
    // here.
    if (core->local_node == nullptr) {
        fail("no local node");
        destroy(core);
        return nullptr;
    }
    uint32_t sub = 0;
    for (const std::string &s : opt.subnets) {
        vyn_subnet e{};
        const size_t slash = s.find('/');
        const int bits = std::stoi(s.substr(slash + 1));
        if (s.find(':') != std::string::npos) {
            e.type = VYN_AF_INET6;
            inet_pton(AF_INET6, s.substr(0, slash).c_str(), e.addr);
            e.prefix_len = static_cast<uint16_t>(bits);
        } else {
            e.type = VYN_AF_INET;
            inet_pton(AF_INET, s.substr(0, slash).c_str(), e.addr);
            // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. For 24,
            // ~0u << 8 is 0xffffff00, stored in network order as 255.255.255.0.
            const uint32_t mask = bits == 0 ? 0 : htonl(~0u << (32 - bits));
            memcpy(e.netmask, &mask, 4);
        }
        vyn_subnet_list_update(core->subnets, &e);
        sub++;
    }
    vyn_core_finish_ctl_block(core);
    if (vyn_core_create_workers(core) != 0) {
        fail("workers");
        destroy(core);
        return nullptr;
    }
    if (core->tun_drv->init != nullptr) core->tun_drv->init(core);
    return core;
}

// Gives -1 for an unknown core or before the device is opened. The descriptor is lent: destroy
// closes it, so the test must not.
int tun_peer(const vyn_core *core) {
    State *s = state_of(core);
    return s == nullptr ? -1 : s->tun_peer;
}

// Returns a copy, so a test can keep it and compare it with a later call.
std::vector<RouteCall> routes(const vyn_core *core) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_states.find(core);
    return it == g_states.end() ? std::vector<RouteCall>{} : it->second->routes;
}

void start_loop(vyn_core *core) {
    State *s = state_of(core);
    if (s == nullptr || s->loop_started) return;
    s->arg.core = core;
    s->arg.index = 0;
    // Cleared before the thread exists, so a stop requested in an earlier run cannot end the new
    // loop at once.
    __atomic_store_n(&core->primary_stop, 0, __ATOMIC_RELEASE);
    if (pthread_create(&s->loop, nullptr, primary_process_loop_thread, &s->arg) == 0) {
        // Set only if the thread was really created, since join_loop must not join an invalid
        // handle.
        s->loop_started = true;
    }
}

void join_loop(vyn_core *core) {
    State *s = state_of(core);
    if (s == nullptr || !s->loop_started) return;
    vyn_core_request_stop(core);
    // Woken after the request is made, so a loop sleeping in a wait comes round and finds it. The
    // join then waits for the thread to finish.
    vyn_core_wake_primary_loop(core);
    pthread_join(s->loop, nullptr);
    s->loop_started = false;
}

void destroy(vyn_core *core) {
    if (core == nullptr) return;
    State *s = state_of(core);
    if (s != nullptr && s->loop_started) {
        vyn_core_request_stop(core);
    } else if (vyn_core_status(core) == 1) {
        // Without a primary loop nobody marks the core as turning; the stop waits for that.
        vyn_core_set_status(core, 2);
    }
    if (vyn_core_status(core) >= 1) vyn_core_stop(core);
    // The loop thread uses the core and the arg in its record, so it must be gone before either is
    // released. This does nothing if no loop was started.
    join_loop(core);
    vyn_core_release(core);
    // The record is taken out of the table under the lock, while the slower closing and folder
    // removal happen after it is dropped. It goes after the core's release, so driver calls made
    // during teardown still find it.
    std::unique_ptr<State> owned;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        auto it = g_states.find(core);
        if (it != g_states.end()) {
            owned = std::move(it->second);
            g_states.erase(it);
        }
    }
    if (owned) {
        if (owned->tun_peer >= 0) close(owned->tun_peer);
        if (!owned->temp_dir.empty()) {
            std::error_code ec;
            // The error_code overload reports a failure without throwing, so a leftover folder
            // does not fail the test.
            std::filesystem::remove_all(owned->temp_dir, ec);
        }
    }
}

}  // namespace fixture
