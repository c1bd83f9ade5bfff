/*
 * Describes one device in a network: its identifiers, public keys, addresses, proxy ports and pqc
 * settings. Network holds these records in its memberConf list. The field list carries each member
 * under a key of the same name, and nothing here compares one value with another.
 */
#pragma once
#include "domain/core/json_record.h"

// One member (device) of a network.
struct MemberConf {
    JText accountId;
    // NodeParameterConf has a switch of this name too, and one named like the fallback switch
    // below. The records are separate, so a change to one does not reach the other.
    JBool enterpriseCryptoEnabled;
    JText networkId;
    JText memberId;
    JText userId;
    JText nodeId;
    JText deviceId;
    JText channelPublicKey;
    JText ckcPublicKey;
    JText pqcSignPublicKey;
    JText ipv4;
    JText ipv6;
    JText ipv4SubnetId;
    JText ipv6SubnetId;
    JInt socksProxyPort;
    JInt httpProxyPort;
    JInt port;
    // The IPv4 mask comes in two forms, this length and the text in ipv4Netmask: a length of 24
    // corresponds to 255.255.255.0. Neither is derived from the other here, so code that changes
    // one must also set the other.
    JInt ipv4PrefixLen;
    JInt ipv6PrefixLen;
    JText ipv4Netmask;
    JText pqcDsAlgoType;
    JText pqcKemAlgoType;
    JText pqcRekeyMode;
    JInt pqcRekeyIntervalSec;
    JInt pqcRekeyBytes;
    JInt pqcRekeyGraceSec;
    JBool enterpriseCryptoFallbackEnabled;
    JBool nonPqcFallbackEnabled;

    ZELVOR_JSON_FIELDS(MemberConf) {
        v("accountId", s.accountId);
        v("enterpriseCryptoEnabled", s.enterpriseCryptoEnabled);
        v("networkId", s.networkId);
        v("memberId", s.memberId);
        v("userId", s.userId);
        v("nodeId", s.nodeId);
        v("deviceId", s.deviceId);
        v("channelPublicKey", s.channelPublicKey);
        v("ckcPublicKey", s.ckcPublicKey);
        v("pqcSignPublicKey", s.pqcSignPublicKey);
        v("ipv4", s.ipv4);
        v("ipv6", s.ipv6);
        v("ipv4SubnetId", s.ipv4SubnetId);
        v("ipv6SubnetId", s.ipv6SubnetId);
        v("socksProxyPort", s.socksProxyPort);
        v("httpProxyPort", s.httpProxyPort);
        v("port", s.port);
        v("ipv4PrefixLen", s.ipv4PrefixLen);
        v("ipv6PrefixLen", s.ipv6PrefixLen);
        v("ipv4Netmask", s.ipv4Netmask);
        v("pqcDsAlgoType", s.pqcDsAlgoType);
        v("pqcKemAlgoType", s.pqcKemAlgoType);
        v("pqcRekeyMode", s.pqcRekeyMode);
        v("pqcRekeyIntervalSec", s.pqcRekeyIntervalSec);
        v("pqcRekeyBytes", s.pqcRekeyBytes);
        v("pqcRekeyGraceSec", s.pqcRekeyGraceSec);
        v("enterpriseCryptoFallbackEnabled", s.enterpriseCryptoFallbackEnabled);
        v("nonPqcFallbackEnabled", s.nonPqcFallbackEnabled);
    }
    ZELVOR_MAP_CODEC(MemberConf)
};
