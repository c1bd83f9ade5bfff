// A core that is not started but sends: its socket 0 of each family is a loopback socket, so
// that the send paths can be watched on Receivers.
#pragma once

#include "packet_util.h"
#include "vyn_conf.h"
#include "vyn_core.h"
#include "vyn_node.h"

inline void attach_loopback_sockets(vyn_core *core) {
    uint16_t port = 0;
    core->sock4[0] = loopback_socket(&port);
    core->sock6[0] = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    bind(core->sock6[0], reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    core->conf->socket4_count = 1;
    core->conf->socket6_count = 1;
}

// The peer is last reached at the receiver, its path there confirmed, as a pong would leave it.
inline void reach_at(vyn_core *core, vyn_node *node, const Receiver &r) {
    if (r.ipv6) {
        node->addr6 = r.v6;
        vyn_node_address_enter(core, node, &node->addr6);
        vyn_node_set_udp_bits(node, VYN_UDP_REACH6);
    } else {
        node->addr4 = r.v4;
        vyn_node_address_enter(core, node, &node->addr4);
        vyn_node_set_udp_bits(node, VYN_UDP_REACH4);
    }
}
