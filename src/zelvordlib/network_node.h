// One member node of a network as the cloud describes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor {

struct NetworkNode {
    std::string accountId;
    std::string networkName;
    std::string networkDescription;
    int32_t networkType = 0;
    std::string memberId;
    std::string networkId;
    std::string userId;
    std::string nodeId;
    std::string deviceId;
    std::string ipv4;
    std::string ipv6;
    std::string ipv4Netmask;
    int32_t ipv6PrefixLen = 0;
    int32_t port = 0;
    int32_t httpProxyPort = 0;
    int32_t socksProxyPort = 0;
    std::string channelPublicKey;  // Ed25519, hexadecimal
    std::string ckcPublicKey;      // Curve25519, hexadecimal
    std::string pqcSignPublicKey;  // hexadecimal
    std::string pqcDsAlgoType;
    std::string pqcKemAlgoType;
    std::string pqcRekeyMode;
    int32_t pqcRekeyIntervalSec = 0;
    int64_t pqcRekeyBytes = 0;
    int32_t pqcRekeyGraceSec = 0;
    bool nonPqcFallbackEnabled = false;
    std::string ipv4SubnetId;  // subnetId of the member's own IPv4 subnet
    std::string ipv6SubnetId;
    std::vector<std::string> proxyDomains;
    std::vector<std::string> proxyDomainSuffixs;
    std::vector<std::string> proxyDomainKeywords;
    bool enterpriseCryptoEnabled = false;
    bool enterpriseCryptoFallbackEnabled = false;
    // Whether the JSON last read had "enterpriseCryptoEnabled" at all; the engine configuration
    // takes the member's own switch only then. No JSON key of its own.
    bool enterpriseCryptoEnabledGiven = false;
};

void to_json(nlohmann::json &j, const NetworkNode &r);
void from_json(const nlohmann::json &j, NetworkNode &r);

}  // namespace zelvor
