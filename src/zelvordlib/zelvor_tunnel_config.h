// The tunnel companion's configuration document (the sing-box schema): tunnel endpoints
// (TunnelMeta) become the client document (tun inbound, DNS servers, shadowsocks outbounds and
// domain routes) or the server document (shadowsocks listeners) by a generator per protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor {

struct TunnelMeta {
    bool forIpv4 = false;  // IPv4 member of a proxy host with both address families
    bool forIpv6 = false;  // its IPv6 member
    std::string name;
    std::string protocol;  // "ss" or "trojan"
    std::string server;    // host name, IPv4 or IPv6 literal; "::" marks the server meta
    int32_t serverPort = 0;
    std::string password;
    std::string method;
    std::vector<std::string> domains;
    std::vector<std::string> domainSuffixes;
    std::vector<std::string> domainKeywords;
    std::string dnsType = "udp";
    int32_t dnsPort = 53;
    std::string dnsResolver;  // empty means "dns_bootstrap"
    // Server meta only: the addresses the shadowsocks server listens on; empty means "::".
    std::vector<std::string> listen;

    std::string GetProxyName() const;
    std::string GetDnsName() const;
};

class ZelvorTunnelConfig {
  public:
    virtual ~ZelvorTunnelConfig() = default;

    std::string GetProtocol() const { return protocol; }
    void SetNetProxyAllowDualStack(bool allow) { allowDualStack = allow; }

    // The document, or null with the reason in `error`.
    virtual nlohmann::json MakeConfig(const std::vector<TunnelMeta> &proxyMetas,
                                      const std::vector<TunnelMeta> &dnsMetas, std::string &error);
    virtual nlohmann::json MakeOutbounds(const std::vector<TunnelMeta> &proxyMetas,
                                         std::string &error) = 0;

    nlohmann::json MakeLog() const;
    nlohmann::json MakeDnsBootstrap() const;
    nlohmann::json MakeDnsDefault() const;
    nlohmann::json MakeDns(const std::vector<TunnelMeta> &proxyMetas,
                           const std::vector<TunnelMeta> &dnsMetas) const;
    nlohmann::json MakeInbounds() const;
    nlohmann::json MakeRoute(const std::vector<TunnelMeta> &proxyMetas,
                             const std::vector<TunnelMeta> &dnsMetas, std::string &error) const;

  protected:
    explicit ZelvorTunnelConfig(std::string protocol_) : protocol(std::move(protocol_)) {}

    std::string protocol;
    bool allowDualStack = false;
};

class ZelvorTunnelConfigSs final : public ZelvorTunnelConfig {
  public:
    ZelvorTunnelConfigSs() : ZelvorTunnelConfig("ss") {}
    nlohmann::json MakeConfig(const std::vector<TunnelMeta> &proxyMetas,
                              const std::vector<TunnelMeta> &dnsMetas, std::string &error) override;
    nlohmann::json MakeOutbounds(const std::vector<TunnelMeta> &proxyMetas,
                                 std::string &error) override;
};

class ZelvorTunnelConfigTrojan final : public ZelvorTunnelConfig {
  public:
    ZelvorTunnelConfigTrojan() : ZelvorTunnelConfig("trojan") {}
    nlohmann::json MakeOutbounds(const std::vector<TunnelMeta> &proxyMetas,
                                 std::string &error) override;
};

// Whether the text is taken as an IP address: anything with ":", or digits with three dots.
bool IsIpLiteral(const std::string &text);

}  // namespace zelvor
