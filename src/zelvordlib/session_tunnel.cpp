// The session's tunnel members: which tunnel endpoints the connected networks of every
// signed-in user call for, and the reset of the tunnel companion.
#include <algorithm>

#include "log.h"
#include "misc_util.h"
#include "session.h"
#include "zelvor_tunnel.h"

namespace zelvor {

namespace {

// A network that has no parameterConf counts as on; only a configuration that is present and says
// off takes it out. The three MakeMetas methods ask this before anything else, so a network turned
// off does not even make this node a server.
bool TunnelOn(const Network &network) {
    return !network.parameterConf || network.parameterConf->isZelvorTunnelOn();
}

// Entries are keyed by the server text alone. A repeated server adds only the suffixes not yet
// held, and the other fields of the first entry stay: {a.example} followed by {a.example,
// b.example} for one server leaves a single entry with both.
void Merge(std::vector<TunnelMeta> &result, const TunnelMeta &meta) {
    for (auto &held : result) {
        if (held.server != meta.server) continue;
        for (const auto &suffix : meta.domainSuffixes)
            if (!VectorContains(held.domainSuffixes, suffix)) held.domainSuffixes.push_back(suffix);
        return;
    }
    result.push_back(meta);
}

// The list must not be empty: callers skip empty lists first. The answer is a reference into the
// list, so it is good only while the list lives and is unchanged. With several candidates the
// choice is random at each call, so two calls may name different hosts.
template <typename Item>
const Item &Pick(const std::vector<Item> &candidates) {
    return candidates.size() == 1 ? candidates[0]
                                  : candidates[static_cast<size_t>(
                                        GetRandomIndex(static_cast<int32_t>(candidates.size())))];
}

// An address a node or host lacks is an empty string here, so callers can pass both families
// without checking.
void AddOnce(std::vector<std::string> &list, const std::string &item) {
    if (!item.empty() && !VectorContains(list, item)) list.push_back(item);
}

// The addresses this node's own proxy-host entries name in the network: the server listens on
// those alone, and on every interface only for an entry that names the host by domain. With
// the built-in password, which anyone who read the source knows, it serves only inside the
// tunnel: on this node's own tunnel addresses in the network, whatever the entries name.
std::vector<std::string> ServerListenAddresses(const Network &network) {
    std::vector<std::string> addresses;
    bool everyInterface = false;
    for (const auto &rule : network.proxyConfItems) {
        for (const auto &host : rule.proxyHost) {
            // Both ids must match: an entry for the same node id under another network does not
            // open an address here.
            const bool ours =
                std::any_of(host.nodes.begin(), host.nodes.end(), [&](const ProxyHostNode &n) {
                    return n.networkId == network.networkId && n.nodeId == network.ownNode.nodeId;
                });
            if (!ours) continue;
            if (!host.domain.empty()) everyInterface = true;
            AddOnce(addresses, host.ipv4);
            AddOnce(addresses, host.ipv6);
        }
    }
    if (ZelvorTunnel::GetPassword() != ZelvorTunnel::kDefaultPassword) {
        // The wildcard replaces the collected addresses, since it already covers them.
        if (everyInterface) return {"::"};
    } else {
        std::vector<std::string> own, dropped;
        AddOnce(own, network.ownNode.ipv4);
        AddOnce(own, network.ownNode.ipv6);
        // An entry by domain would have asked for the wildcard; here both of the node's tunnel
        // addresses stand in for it, and "::" is reported as dropped.
        std::vector<std::string> kept = everyInterface ? own : std::vector<std::string>();
        if (everyInterface) dropped.push_back("::");
        for (const auto &address : addresses)
            AddOnce(VectorContains(own, address) ? kept : dropped, address);
        if (!dropped.empty()) {
            std::string names;
            for (const auto &address : dropped) names += (names.empty() ? "" : ", ") + address;
            log_warn("Tunnel server not listening on " + names + ": a password must be set in " +
                     ZelvorTunnel::GetPasswordPath() + " to serve there");
        }
        addresses = kept;
    }
    // Reached when no entry names this node or when every named address was dropped. The list is
    // therefore never empty, and the server then answers on loopback only.
    if (addresses.empty()) addresses.push_back("127.0.0.1");
    return addresses;
}

}  // namespace

// The address comes from `server`; of `node` only the proxy domains are used. That lets one node
// give two entries, one for each address family.
TunnelMeta Session::MakeMeta(const std::string &server, const NetworkNode &node) {
    TunnelMeta meta;
    meta.protocol = "ss";
    meta.server = server;
    meta.serverPort = ZelvorTunnel::kServerPort;
    meta.password = ZelvorTunnel::GetPassword();
    meta.method = ZelvorTunnel::kMethod;
    meta.domainSuffixes = node.proxyDomains;
    return meta;
}

// The user id is ignored: networks of all users count. The first connected network that makes this
// node a server decides alone, so the answer holds at most one entry.
std::vector<TunnelMeta> Session::MakeMetasServer(const std::string &) {
    auto lock = SessionLock();
    for (const auto &network : GetConnectedNetworksAll()) {
        if (!TunnelOn(*network)) continue;
        if (network->IsTunnelServer()) {
            // A blank node leaves the suffixes empty; the addresses actually to be bound travel in
            // `listen`, not in `server`.
            TunnelMeta meta = MakeMeta("::", NetworkNode());
            meta.listen = ServerListenAddresses(*network);
            return {meta};
        }
    }
    return {};
}

std::vector<TunnelMeta> Session::MakeMetasClient(const std::string &, bool &allowDualStack) {
    auto lock = SessionLock();
    std::vector<TunnelMeta> result;
    for (const auto &network : GetConnectedNetworksAll()) {
        if (!TunnelOn(*network)) continue;
        if (network->IsTunnelServer()) {
            // One server network discards whatever earlier networks contributed, because a node
            // acts either as server or as client.
            allowDualStack = false;
            return {};
        }
        // The flag is only ever raised here, so one network that allows dual stack is enough for
        // all.
        if (!allowDualStack && network->parameterConf &&
            network->parameterConf->GetNetworkBool("netProxyAllowDualStack"))
            allowDualStack = true;
        for (const auto &rule : network->proxyConfItems) {
            std::vector<ProxyDnsHostItem> candidates;
            for (const auto &host : rule.proxyHost)
                if (std::any_of(host.nodes.begin(), host.nodes.end(), [&](const ProxyHostNode &n) {
                        return n.networkId == network->networkId;
                    }))
                    candidates.push_back(host);
            if (candidates.empty()) continue;
            const ProxyDnsHostItem &host = Pick(candidates);
            NetworkNode node;
            if (!host.domain.empty()) {
                // A domain takes the IPv4 slot and wins over the addresses, so such a host gives
                // one entry without a family mark.
                node.ipv4 = host.domain;
            } else {
                node.ipv4 = host.ipv4;
                node.ipv6 = host.ipv6;
            }
            node.proxyDomains = rule.targetHost.domain;
            std::vector<TunnelMeta> made;
            if (!node.ipv4.empty()) made.push_back(MakeMeta(node.ipv4, node));
            if (!node.ipv6.empty()) made.push_back(MakeMeta(node.ipv6, node));
            if (made.size() == 2) {
                made[0].forIpv4 = true;
                made[1].forIpv6 = true;
            }
            for (const auto &meta : made) Merge(result, meta);
        }
    }
    return result;
}

std::vector<TunnelMeta> Session::MakeMetasDns(const std::string &) {
    auto lock = SessionLock();
    std::vector<TunnelMeta> result;
    for (const auto &network : GetConnectedNetworksAll()) {
        if (!TunnelOn(*network)) continue;
        if (network->IsTunnelServer()) return {};
        for (const auto &rule : network->dnsConfItems) {
            if (rule.dnsHost.empty()) continue;
            const ProxyDnsHostItem &host = Pick(rule.dnsHost);
            // Unlike the proxy entries, a DNS host gives one server: domain first, then IPv4, then
            // IPv6.
            const std::string server = !host.domain.empty() ? host.domain
                                       : !host.ipv4.empty() ? host.ipv4
                                                            : host.ipv6;
            TunnelMeta meta;
            if (!server.empty()) {
                NetworkNode node;
                node.proxyDomains = rule.targetHost.domain;
                meta = MakeMeta(server, node);
            }
            Merge(result, meta);
        }
    }
    return result;
}

// The server role goes first; the client entries are worked out only when there is none. In the
// server case allowDualStack keeps the caller's value.
std::vector<TunnelMeta> Session::GetTunnelMeta(const std::string &userId, bool &allowDualStack) {
    auto lock = SessionLock();
    std::vector<TunnelMeta> server = MakeMetasServer(userId);
    if (!server.empty()) return server;
    return MakeMetasClient(userId, allowDualStack);
}

bool Session::GetTunnelMetaAndMetaDns(const std::string &userId, bool &allowDualStack,
                                      std::vector<TunnelMeta> &proxyMetas,
                                      std::vector<TunnelMeta> &dnsMetas) {
    // The methods called below take the session lock again, so it must admit the thread that
    // already holds it. Holding it here keeps both lists under one hold.
    auto lock = SessionLock();
    // Entries are appended and the result looks at the whole lists, so callers pass them in empty.
    for (auto &meta : GetTunnelMeta(userId, allowDualStack)) proxyMetas.push_back(meta);
    for (auto &meta : MakeMetasDns(userId)) dnsMetas.push_back(meta);
    return !proxyMetas.empty() || !dnsMetas.empty();
}

nlohmann::json Session::GetTunnelJson(const std::string &userId, std::string &error) {
    auto lock = SessionLock();
    error.clear();
    nlohmann::json result = nlohmann::json::object();
    bool allowDualStack = false;
    std::vector<TunnelMeta> proxyMetas, dnsMetas;
    // An empty object with an empty error means that no network calls for a tunnel, which is not a
    // failure.
    if (!GetTunnelMetaAndMetaDns(userId, allowDualStack, proxyMetas, dnsMetas)) return result;
    error = ZelvorTunnel::GetTunnelJson(allowDualStack, proxyMetas, dnsMetas, result);
    return result;
}

std::string Session::ResetTunnel(const std::string &userId) {
    auto lock = SessionLock();
    // The stop comes before the networks are looked at, so the companion also goes down when
    // nothing calls for it any more; the answer is then "" as on success.
    ZelvorTunnel::Stop();
    bool allowDualStack = false;
    std::vector<TunnelMeta> proxyMetas, dnsMetas;
    if (!GetTunnelMetaAndMetaDns(userId, allowDualStack, proxyMetas, dnsMetas)) return "";
    const std::string error = ZelvorTunnel::Start(allowDualStack, proxyMetas, dnsMetas);
    if (!error.empty()) log_error("ResetTunnel ERROR: " + error);
    return error;
}

}  // namespace zelvor
