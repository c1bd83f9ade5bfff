/*
 * Turns lists of tunnel endpoints into a sing-box JSON document. The base MakeConfig assembles the
 * client form: DNS section, outbounds from the protocol's own MakeOutbounds, routing rules, and a
 * tun inbound. The Ss override builds a listener document instead when the first endpoint is "::".
 * The sections refer to each other by tag, so DNS detours, outbounds and routing rules take their
 * tags from the same TunnelMeta name methods. Failures travel through the error string, and a null
 * document accompanies them.
 */
#include "zelvor_tunnel_config.h"

#include "misc_util.h"

namespace zelvor {

using json = nlohmann::json;

namespace {

// The first match wins and non-"ss" entries are passed over. The result points into the caller's
// vector, so it holds only while that vector is unchanged.
const TunnelMeta *FindSsProxy(const std::vector<TunnelMeta> &proxyMetas,
                              const std::string &server) {
    for (const auto &meta : proxyMetas)
        if (meta.protocol == "ss" && meta.server == server) return &meta;
    return nullptr;
}

}  // namespace

bool IsIpLiteral(const std::string &text) {
    if (text.empty()) return false;
    if (text.find(':') != std::string::npos) return true;
    int dots = 0;
    for (char c : text) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

std::string TunnelMeta::GetProxyName() const {
    return StrReplace(StrReplace("proxy_" + server, ".", "_"), ":", "_");
}

std::string TunnelMeta::GetDnsName() const {
    std::string name = "dns_" + server;
    for (const char *c : {".", ":", "/", "-"}) name = StrReplace(name, c, "_");
    return name;
}

json ZelvorTunnelConfig::MakeLog() const {
    return json{{"level", "error"}, {"timestamp", true}};
}

// Reached by address over plain UDP, so it needs no name lookup itself and can resolve the host
// names of the other servers.
json ZelvorTunnelConfig::MakeDnsBootstrap() const {
    return json{
        {"tag", "dns_bootstrap"}, {"type", "udp"}, {"server", "8.8.8.8"}, {"server_port", 53}};
}

json ZelvorTunnelConfig::MakeDnsDefault() const {
    return json{{"servers", json::array({MakeDnsBootstrap()})},
                {"final", "dns_bootstrap"},
                {"strategy", "prefer_ipv4"}};
}

json ZelvorTunnelConfig::MakeDns(const std::vector<TunnelMeta> &proxyMetas,
                                 const std::vector<TunnelMeta> &dnsMetas) const {
    // Null makes MakeConfig leave out the whole "dns" section.
    if (dnsMetas.empty()) return nullptr;
    json servers = json::array({MakeDnsBootstrap()});
    for (const auto &meta : dnsMetas) {
        json server = json{{"tag", meta.GetDnsName()}, {"server", meta.server}};
        if (IsIpLiteral(meta.server)) {
            server["type"] = "udp";
            server["server_port"] = 53;
            if (const TunnelMeta *proxy = FindSsProxy(proxyMetas, meta.server)) {
                server["detour"] = proxy->GetProxyName();
                server["server"] = "8.8.8.8";
            }
        } else {
            server["type"] = "https";
            server["server_port"] = 443;
            // An HTTPS server given by name must itself be resolved first, so another server has
            // to be named for that lookup.
            server["domain_resolver"] =
                meta.dnsResolver.empty() ? "dns_bootstrap" : meta.dnsResolver;
        }
        servers.push_back(std::move(server));
    }
    json dns = json{{"servers", servers}, {"final", "dns_bootstrap"}, {"strategy", "prefer_ipv4"}};
    json rules = json::array();
    // Each rule sends its suffixes to one server by tag; names that match no rule fall to the
    // bootstrap server through "final".
    for (const auto &meta : dnsMetas)
        if (!meta.domainSuffixes.empty())
            rules.push_back(
                json{{"domain_suffix", meta.domainSuffixes}, {"server", meta.GetDnsName()}});
    if (!rules.empty()) dns["rules"] = rules;
    return dns;
}

json ZelvorTunnelConfig::MakeInbounds() const {
    json addresses = json::array({"172.19.0.1/30"});
    // The tun interface gets an IPv6 address only with dual stack, in step with the IPv6 endpoints
    // skipped elsewhere without it.
    if (allowDualStack) addresses.push_back("fd00::1/120");
    return json::array({json{{"type", "tun"},
                             {"tag", "tun-in"},
                             {"interface_name", "tun99"},
                             {"address", addresses},
                             {"auto_route", true},
                             {"strict_route", true},
                             {"mtu", 1400},
                             {"stack", "system"}}});
}

json ZelvorTunnelConfig::MakeRoute(const std::vector<TunnelMeta> &proxyMetas,
                                   const std::vector<TunnelMeta> &dnsMetas,
                                   std::string &error) const {
    // Order matters, as the first matching rule decides the outbound. Sniffing comes first because
    // the protocol and domain matches after it can use what it finds, and the direct rules for
    // proxy hosts precede the domain rules, so a proxy whose name falls under a proxied suffix is
    // not routed into itself.
    json rules = json::array();
    rules.push_back(json{{"action", "sniff"}});
    rules.push_back(json{{"protocol", "dns"}, {"action", "hijack-dns"}});
    rules.push_back(json{{"port", 53}, {"action", "hijack-dns"}});
    // The connection to a proxy host itself leaves directly. A CIDR must fit its family, and a
    // host name is no address at all: it is matched by name.
    for (const auto &meta : proxyMetas) {
        if (meta.server.empty()) continue;
        if (meta.server.find(':') != std::string::npos)
            rules.push_back(
                json{{"ip_cidr", json::array({meta.server + "/128"})}, {"outbound", "direct"}});
        else if (IsIpLiteral(meta.server))
            rules.push_back(
                json{{"ip_cidr", json::array({meta.server + "/32"})}, {"outbound", "direct"}});
        else
            rules.push_back(json{{"domain", json::array({meta.server})}, {"outbound", "direct"}});
    }
    for (const auto &meta : proxyMetas) {
        // Checked before the IPv6 skip below, so even an endpoint that would be skipped fails the
        // document when it has no domain condition.
        if (meta.domains.empty() && meta.domainSuffixes.empty() && meta.domainKeywords.empty()) {
            error = "targetHost.domain can't be empty for proxyHost: " + meta.server;
            return nullptr;
        }
        // The same test as in the Ss MakeOutbounds: a skipped endpoint has no outbound there, so
        // its domain rule must go too.
        if (meta.forIpv6 && !allowDualStack) continue;
        json match = json::object();
        if (!meta.domains.empty()) match["domain"] = meta.domains;
        if (!meta.domainSuffixes.empty()) match["domain_suffix"] = meta.domainSuffixes;
        if (!meta.domainKeywords.empty()) match["domain_keyword"] = meta.domainKeywords;
        if (allowDualStack && (meta.forIpv4 || meta.forIpv6)) {
            json cidr = json::array();
            if (meta.forIpv4) cidr.push_back("0.0.0.0/0");
            if (meta.forIpv6) cidr.push_back("::/0");
            rules.push_back(json{{"type", "logical"},
                                 {"mode", "and"},
                                 {"rules", json::array({match, json{{"ip_cidr", cidr}}})},
                                 {"outbound", meta.GetProxyName()}});
        } else {
            match["outbound"] = meta.GetProxyName();
            rules.push_back(std::move(match));
        }
    }
    // Suffixes of a DNS server that shares its address with a shadowsocks proxy are routed to that
    // proxy as well, but after the proxies' own rules, which therefore win.
    for (const auto &meta : dnsMetas) {
        if (!IsIpLiteral(meta.server)) continue;
        const TunnelMeta *proxy = FindSsProxy(proxyMetas, meta.server);
        if (proxy && !meta.domainSuffixes.empty())
            rules.push_back(
                json{{"domain_suffix", meta.domainSuffixes}, {"outbound", proxy->GetProxyName()}});
    }
    return json{{"rules", rules},
                {"final", "direct"},
                {"auto_detect_interface", true},
                {"default_domain_resolver", "dns_bootstrap"}};
}

// The error string must be empty on entry: it is tested after each step, so leftover text would
// yield null even when generation succeeded.
json ZelvorTunnelConfig::MakeConfig(const std::vector<TunnelMeta> &proxyMetas,
                                    const std::vector<TunnelMeta> &dnsMetas, std::string &error) {
    const json dns = MakeDns(proxyMetas, dnsMetas);
    json document = json::object();
    document["log"] = MakeLog();
    if (!dns.is_null() && !dns.empty()) document["dns"] = dns;
    json outbounds = MakeOutbounds(proxyMetas, error);
    if (!error.empty()) return nullptr;
    if (!outbounds.is_array()) outbounds = json::array();
    // MakeRoute names this "direct" tag in its proxy-host rules and as the final outbound, so it
    // is added whatever the protocol returned.
    outbounds.push_back(json{{"tag", "direct"}, {"type", "direct"}});
    json route = MakeRoute(proxyMetas, dnsMetas, error);
    if (!error.empty()) return nullptr;
    document["inbounds"] = MakeInbounds();
    document["outbounds"] = outbounds;
    document["route"] = route;
    return document;
}

json ZelvorTunnelConfigSs::MakeConfig(const std::vector<TunnelMeta> &proxyMetas,
                                      const std::vector<TunnelMeta> &dnsMetas, std::string &error) {
    // The emptiness test must come first, as it guards the access to element 0. In the server form
    // only that first entry is read, and the DNS list is ignored.
    if (proxyMetas.empty() || proxyMetas[0].server != "::")
        return ZelvorTunnelConfig::MakeConfig(proxyMetas, dnsMetas, error);
    const TunnelMeta &server = proxyMetas[0];
    // One listener per address of this node's proxy-host entry, never every interface unless
    // the entry names the host by domain.
    const std::vector<std::string> addresses =
        server.listen.empty() ? std::vector<std::string>{"::"} : server.listen;
    json inbounds = json::array();
    // Tags must differ between listeners: three addresses give "ss-in", "ss-in-1" and "ss-in-2",
    // all with the same port, method and password.
    for (size_t i = 0; i < addresses.size(); ++i)
        inbounds.push_back(
            json{{"type", "shadowsocks"},
                 {"tag", i == 0 ? std::string("ss-in") : "ss-in-" + std::to_string(i)},
                 {"listen", addresses[i]},
                 {"listen_port", server.serverPort},
                 {"method", server.method},
                 {"password", server.password}});
    return json{{"log", MakeLog()},
                {"inbounds", inbounds},
                {"outbounds", json::array({json{{"type", "direct"}, {"tag", "direct-out"}}})}};
}

json ZelvorTunnelConfigSs::MakeOutbounds(const std::vector<TunnelMeta> &proxyMetas,
                                         std::string &error) {
    json outbounds = json::array();
    for (const auto &meta : proxyMetas) {
        // One endpoint without a method fails the whole list, even an IPv6 one that the next test
        // would skip.
        if (meta.method.empty()) {
            error = "TunnelMeta.method can not be empty";
            return nullptr;
        }
        if (meta.forIpv6 && !allowDualStack) continue;
        outbounds.push_back(json{{"type", "shadowsocks"},
                                 {"tag", meta.GetProxyName()},
                                 {"server", meta.server},
                                 {"server_port", meta.serverPort},
                                 {"method", meta.method},
                                 {"password", meta.password}});
    }
    return outbounds;
}

json ZelvorTunnelConfigTrojan::MakeOutbounds(const std::vector<TunnelMeta> &, std::string &) {
    return nullptr;
}

}  // namespace zelvor
