// The effective configuration of an instance, written to its log when the start configuration
// asks for the self test, and the build description.
#include "vyn_self_test.h"

#include <cstdio>

#include "vyn_address.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_log.h"
#include "vyn_node.h"
#include "vyn_pf.h"

void log_out_description(vyn_log_ctx *log) {
    // A log that writes to neither console nor file gets no line, and a null log is accepted.
    if (log == nullptr || (log->output & (VYN_LOG_OUT_CONSOLE | VYN_LOG_OUT_FILE)) == 0) return;
    VYN_LOGF(log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, "Build Time [Hidden]\n");
}

void show_description(void) {
    printf("registered packet filter:");
    // The module table ends with a null pointer, so a new packet filter must be placed before that
    // end to be listed.
    for (const vyn_pf *const *m = vyn_pf_mods; *m != nullptr; ++m) printf(" %s", (*m)->name);
    printf("\nBuild Time [Hidden]\n");
    // Pushes the text out at once, since stdout may be buffered when it is not a terminal.
    fflush(stdout);
}

// Relies on a variable named core in the calling scope, and is used as a single statement in the
// unbraced if/else pairs below.
#define SELFTEST(...) VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, 1, __VA_ARGS__)

// Writes the settings first, then the log levels, then what the running instance knows: its nodes,
// index addresses and forwarding nodes. It only reads the core.
void self_test(vyn_core *core) {
    const vyn_conf *c = core->conf;
    // Includes the null check on the local node, so the blocks guarded by it may use
    // core->local_node directly.
    const bool tun = c->activate_tun && !c->public_index_service && core->local_node != nullptr;
    SELFTEST("selftest daemon='%d'\n", c->daemon);
    SELFTEST("selftest systemd_daemon='%d'\n", c->systemd_daemon);
    if (tun) {
        char ipv4[VYN_ADDRESS4_TEXT];
        vyn_get_address4string(reinterpret_cast<const in_addr *>(core->local_node->tun_ipv4), ipv4,
                               c->addr_secure);
        SELFTEST("selftest local node=%llu\n", static_cast<unsigned long long>(c->node_id));
        SELFTEST("selftest tun ipv4[%s]\n", ipv4);
    }
    SELFTEST("selftest binary_dir='%s'\n", c->binary_dir);
    SELFTEST("selftest conf_dir='%s'\n", c->conf_dir);
    SELFTEST("selftest map_file='%s'\n", c->map_file);
    SELFTEST("selftest pid_file='%s'\n", c->pid_file);
    SELFTEST("selftest log_path='%s'\n", c->log_path);
    SELFTEST("selftest node_cache_file='%s'\n", c->node_cache_file);
    SELFTEST("selftest listen='%s'\n", c->listen6);
    SELFTEST("selftest listen='%s'\n", c->listen4);
    SELFTEST("selftest mtu=%d\n", c->mtu);
    SELFTEST("selftest addr_secure=%d\n", c->addr_secure);
    SELFTEST("selftest lite_mode=%d\n", c->lite_mode);
    SELFTEST("selftest public_index_service=%d\n", c->public_index_service);
    SELFTEST("selftest multi_socket=%d\n", c->multi_socket);
    SELFTEST("selftest direct_forwarding=%d\n", c->direct_forwarding);
    // Indexed by the setting's value, so the order matters: 2 prints "auto" and 4 prints "hyper".
    // A value above 4 has no name and is printed as a number.
    static const char *const modes[] = {"off", "force", "auto", "super", "hyper"};
    if (c->unified_forwarding <= 4)
        SELFTEST("selftest unified_forwarding=%s\n", modes[c->unified_forwarding]);
    else
        SELFTEST("selftest unified_forwarding=%d\n", c->unified_forwarding);
    SELFTEST("selftest activate tun=%d\n", c->activate_tun);
    SELFTEST("selftest console_log_level=%d\n", c->log_levels[VYN_CONF_LOG_CONSOLE]);
    SELFTEST("selftest file_log_level=%d\n", c->log_levels[VYN_CONF_LOG_FILE]);
    SELFTEST("selftest udp_log_level=%d\n", c->log_levels[VYN_CONF_LOG_UDP]);
    SELFTEST("selftest log_udp_type=%d\n", c->log_udp_type);
    // Matched by position with the first seven entries of the log's id table. A name added here
    // needs the loop bound raised as well.
    static const char *const ids[] = {"VYN_LOG_ID_CORE",         "VYN_LOG_ID_PF",
                                      "VYN_LOG_ID_MAIN_WORKER",  "VYN_LOG_ID_NODE_WORKER",
                                      "VYN_LOG_ID_INDEX_WORKER", "VYN_LOG_ID_INDEX_SERVICE_WORKER",
                                      "VYN_LOG_ID_DETECT_WORKER"};
    for (int id = 0; id < 7; ++id) {
        const vyn_log_id_entry &e = core->log->ids[id];
        SELFTEST("selftest %s console_level=%d, file_level=%d, udp_level=%d\n", ids[id], e.console,
                 e.file, e.udp);
    }
    // Without an active tun the report ends here, so the index and forwarding lists are left out
    // along with the nodes.
    if (!tun) return;
    for (uint32_t i = 0; i < core->node_capacity; ++i) {
        const vyn_node *node = vyn_node_at(core, i);
        // The loop walks the whole node table by capacity, and unused places can lie between used
        // ones.
        if (!node->in_use) continue;
        const auto id = static_cast<unsigned long long>(node->node_id);
        if (node == core->local_node)
            SELFTEST("selftest local  node %llu\n", id);
        else
            SELFTEST("selftest ----- remote node %llu -----\n", id);
        char v6[VYN_ADDRESS6_TEXT], v4[VYN_ADDRESS4_TEXT];
        vyn_get_address6string(reinterpret_cast<const in6_addr *>(node->tun_ipv6), v6,
                               c->addr_secure);
        vyn_get_address4string(reinterpret_cast<const in_addr *>(node->tun_ipv4), v4,
                               c->addr_secure);
        SELFTEST("selftest tun_ipv6 %s\n", v6);
        SELFTEST("selftest tun_ipv4 %s\n", v4);
        const vyn_address_list *list = node->static_addresses.list();
        // Goes by capacity and not by count, since free entries, marked by port 0, may sit
        // anywhere in the list.
        for (uint64_t a = 0; a < list->capacity; ++a) {
            if (list->entries[a].port == 0) continue;
            char text[VYN_SOCKET6_TEXT];
            vyn_get_ip_port_string(&list->entries[a], text, c->addr_secure);
            SELFTEST("selftest address %s\n", text);
        }
    }
    SELFTEST("selftest num of index=%d\n", static_cast<int>(core->index_addresses->count));
    // Unlike the static addresses above, this list is read by its count, so its entries are taken
    // to be packed from the front.
    for (uint64_t a = 0; a < core->index_addresses->count; ++a) {
        char text[VYN_SOCKET6_TEXT];
        vyn_get_ip_port_string(&core->index_addresses->entries[a], text, c->addr_secure);
        SELFTEST("selftest index node '%s'\n", text);
    }
    SELFTEST("selftest num of fwd node=%d\n", core->fwd_ring_count);
    // Visits the whole ring, including places that hold no node; those are null and are skipped.
    for (const vyn_node *fwd : core->fwd_ring) {
        if (fwd)
            SELFTEST("selftest fwd node=%llu\n", static_cast<unsigned long long>(fwd->node_id));
    }
}
