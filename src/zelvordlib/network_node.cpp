/*
 * Converts one network member between the cloud's camelCase JSON and a NetworkNode record. Writing
 * puts out a fixed set of keys whatever their values; reading sets the same fields, using a
 * fallback where a key is missing. The fallbacks are not all empty: the algorithm names and one
 * flag have real defaults. When members are read as part of a Network, its reader then fills an
 * empty account id, name or description and a zero type from the network itself.
 */
#include "network_node.h"

#include "json_util.h"

namespace zelvor {

void to_json(json &j, const NetworkNode &r) {
    j = json::object();
    j["accountId"] = r.accountId;
    j["networkName"] = r.networkName;
    j["networkDescription"] = r.networkDescription;
    j["networkType"] = r.networkType;
    j["memberId"] = r.memberId;
    j["networkId"] = r.networkId;
    j["userId"] = r.userId;
    j["nodeId"] = r.nodeId;
    j["deviceId"] = r.deviceId;
    j["ipv4"] = r.ipv4;
    j["ipv6"] = r.ipv6;
    j["ipv4Netmask"] = r.ipv4Netmask;
    j["ipv6PrefixLen"] = r.ipv6PrefixLen;
    j["port"] = r.port;
    j["httpProxyPort"] = r.httpProxyPort;
    j["socksProxyPort"] = r.socksProxyPort;
    j["channelPublicKey"] = r.channelPublicKey;
    j["ckcPublicKey"] = r.ckcPublicKey;
    j["pqcSignPublicKey"] = r.pqcSignPublicKey;
    j["pqcDsAlgoType"] = r.pqcDsAlgoType;
    j["pqcKemAlgoType"] = r.pqcKemAlgoType;
    j["pqcRekeyMode"] = r.pqcRekeyMode;
    j["pqcRekeyIntervalSec"] = r.pqcRekeyIntervalSec;
    j["pqcRekeyBytes"] = r.pqcRekeyBytes;
    j["pqcRekeyGraceSec"] = r.pqcRekeyGraceSec;
    j["nonPqcFallbackEnabled"] = r.nonPqcFallbackEnabled;
    j["ipv4SubnetId"] = r.ipv4SubnetId;
    j["ipv6SubnetId"] = r.ipv6SubnetId;
    j["proxyDomains"] = r.proxyDomains;
    j["proxyDomainSuffixs"] = r.proxyDomainSuffixs;
    j["proxyDomainKeywords"] = r.proxyDomainKeywords;
    // The key is written even when false, and enterpriseCryptoEnabledGiven is not written, so a
    // record written and read back counts as having the setting given.
    j["enterpriseCryptoEnabled"] = r.enterpriseCryptoEnabled;
    j["enterpriseCryptoFallbackEnabled"] = r.enterpriseCryptoFallbackEnabled;
}

void from_json(const json &j, NetworkNode &r) {
    r.accountId = GetStr(j, "accountId", "");
    r.networkName = GetStr(j, "networkName", "");
    r.networkDescription = GetStr(j, "networkDescription", "");
    r.networkId = GetStr(j, "networkId", "");
    r.deviceId = GetStr(j, "deviceId", "");
    r.userId = GetStr(j, "userId", "");
    r.nodeId = GetStr(j, "nodeId", "");
    r.memberId = GetStr(j, "memberId", "");
    r.ipv4 = GetStr(j, "ipv4", "");
    r.ipv6 = GetStr(j, "ipv6", "");
    r.ipv4Netmask = GetStr(j, "ipv4Netmask", "");
    r.channelPublicKey = GetStr(j, "channelPublicKey", "");
    r.ckcPublicKey = GetStr(j, "ckcPublicKey", "");
    r.pqcSignPublicKey = GetStr(j, "pqcSignPublicKey", "");
    r.pqcRekeyMode = GetStr(j, "pqcRekeyMode", "");
    r.ipv4SubnetId = GetStr(j, "ipv4SubnetId", "");
    r.ipv6SubnetId = GetStr(j, "ipv6SubnetId", "");
    // A member without algorithm names gets these two defaults, not empty texts.
    r.pqcDsAlgoType = GetStr(j, "pqcDsAlgoType", "ml-dsa-44");
    r.pqcKemAlgoType = GetStr(j, "pqcKemAlgoType", "ml-kem-1024");
    // 0 doubles as the mark for a missing type, which the Network reader replaces with the
    // network's own.
    r.networkType = GetInt(j, "networkType", 0);
    r.ipv6PrefixLen = GetInt(j, "ipv6PrefixLen", 0);
    r.port = GetInt(j, "port", 0);
    r.httpProxyPort = GetInt(j, "httpProxyPort", 0);
    r.socksProxyPort = GetInt(j, "socksProxyPort", 0);
    r.pqcRekeyIntervalSec = GetInt(j, "pqcRekeyIntervalSec", 0);
    r.pqcRekeyGraceSec = GetInt(j, "pqcRekeyGraceSec", 0);
    // Read as a 64-bit number because a byte count can pass the 32-bit range: 4 GiB is 4294967296.
    r.pqcRekeyBytes = GetLong(j, "pqcRekeyBytes", 0);
    // Fallback is allowed unless the JSON says otherwise, unlike the enterprise flags below, which
    // are off when missing.
    r.nonPqcFallbackEnabled = GetBool(j, "nonPqcFallbackEnabled", true);
    r.enterpriseCryptoEnabled = GetBool(j, "enterpriseCryptoEnabled", false);
    // Tells an explicit false from a missing key, since both leave enterpriseCryptoEnabled false.
    // Only the key's presence counts, not its value.
    r.enterpriseCryptoEnabledGiven = j.is_object() && j.contains("enterpriseCryptoEnabled");
    r.enterpriseCryptoFallbackEnabled = GetBool(j, "enterpriseCryptoFallbackEnabled", false);
    ReadTexts(j, "proxyDomains", r.proxyDomains);
    // The spelling of this key is part of the format and matches to_json; changing it on one side
    // alone would lose the list.
    ReadTexts(j, "proxyDomainSuffixs", r.proxyDomainSuffixs);
    ReadTexts(j, "proxyDomainKeywords", r.proxyDomainKeywords);
}

}  // namespace zelvor
