/*
 * Answers the daemon's dump queries from the session's networks. The handlers that read networks
 * fetch the list first and then hold the session lock while they read the shared objects, copying
 * what they need into JSON. Switches decide what is refused or cut out, and the network and tunnel
 * dumps are masked last, just before they are returned.
 */
#include "v1/http_worker_dumps.h"

#include <memory>
#include <utility>

#include "local_data.h"
#include "log.h"
#include "session.h"

namespace zelvor {

namespace {

// A parameter left out becomes an empty text, which Response either refuses as required or takes
// as no switches given.
std::string At(const std::vector<std::string> &params, size_t i) {
    return i < params.size() ? params[i] : std::string();
}

// Wraps any JSON value as a successful answer. A refusal goes this way too, as the plain text
// "Forbidden" under "data", so callers cannot tell it by the status.
json Data(json data) {
    json answer = InitResponseOK();
    answer["data"] = std::move(data);
    return answer;
}

// The rules of the first network of the signed-in user, unless its switches forbid the dump.
template <typename Rules, typename Forbidden>
json RulesOfFirstNetwork(const char *key, Rules rules, Forbidden forbidden) {
    const auto networks = Session::GetNetworks("");
    auto lock = Session::SessionLock();
    json list = json::array();
    // With no network the answer is still a success with an empty list, such as {"proxyConf": []}.
    if (!networks.empty() && networks.front()) {
        const auto &first = *networks.front();
        // A network without switches forbids nothing.
        if (first.parameterConf && forbidden(*first.parameterConf)) return Data("Forbidden");
        for (const auto &rule : rules(first)) {
            json item;
            to_json(item, rule);
            list.push_back(std::move(item));
        }
    }
    return Data(json{{key, std::move(list)}});
}

// Network dump switches: (switch, member removed when it is "off").
const std::pair<const char *, const char *> kDumpSwitches[] = {
    {"netDumpForwardConf", "forwardConf"},     {"netDumpIndexConf", "indexConf"},
    {"netDumpLogUdpInfo", "logOptionConf"},    {"netDumpMdsConf", "mdsConf"},
    {"netDumpParameterConf", "parameterConf"}, {"netDumpWebsocketConf", "websocketConf"},
    {"netDumpIpFilterConf", "ipFilterConf"},
};

}  // namespace

json HttpWorkerProxyConfD::Response(const json &) {
    return RulesOfFirstNetwork(
        "proxyConf", [](const Network &n) { return n.proxyConfItems; },
        [](const ParameterConf &p) { return p.isDumpProxyConfOff(); });
}

json HttpWorkerDnsConfD::Response(const json &) {
    return RulesOfFirstNetwork(
        "dnsConf", [](const Network &n) { return n.dnsConfItems; },
        [](const ParameterConf &p) { return p.isDumpDnsConfOff(); });
}

json HttpWorkerGetConfPathD::Response(const json &) {
    json answer = InitResponseOK();
    answer["path"] = LocalDataFile::GetConfigFilePath();
    return answer;
}

json HttpWorkerDumpNodeD::RequestVector(const std::vector<std::string> &params) {
    return Request(json{{"nodeId", At(params, 0)}});
}

json HttpWorkerDumpNodeD::Response(const json &request) {
    const std::string nodeId = GetStr(request, "nodeId", "");
    if (nodeId.empty()) return InitResponse("NodeId required");
    const auto networks = Session::GetNetworks("");
    auto lock = Session::SessionLock();
    // Points into a network's member list, so the answer must be filled while the lock and the
    // `networks` list are still held.
    const NetworkNode *match = nullptr;
    // A later network that holds the node id too gives the answer.
    for (const auto &network : networks) {
        if (!network) continue;
        for (const auto &member : network->memberConf) {
            if (member.nodeId != nodeId) continue;
            match = &member;
            // Leaves just the inner loop: within one network the first match counts, and the
            // search goes on to the next network.
            break;
        }
    }
    if (!match) return InitResponse("No node match to nodeId: " + nodeId);
    json answer = InitResponseOK();
    to_json(answer["node"], *match);
    return answer;
}

json HttpWorkerDumpNetworkD::RequestVector(const std::vector<std::string> &params) {
    return Request(json{{"networkId", At(params, 0)}, {"parameterConf", At(params, 1)}});
}

json HttpWorkerDumpNetworkD::Response(const json &request) {
    const std::string networkId = GetStr(request, "networkId", "");
    if (networkId.empty()) return InitResponse("NetworkId required");
    // The caller's switches may hide more of the dump, never reveal more, and are never stored
    // in the network's shared switches.
    std::unique_ptr<ParameterConf> callerSwitches;
    const std::string callerText = GetStr(request, "parameterConf", "");
    if (!callerText.empty()) {
        json parsed = ParseJson(callerText);
        if (parsed.is_discarded() || !parsed.is_object())
            return InitResponse("parameterConf is not a JSON object");
        // The constructor gets the switches wrapped under "parameterConf", so the caller passes
        // the bare object.
        callerSwitches = std::make_unique<ParameterConf>(json{{"parameterConf", parsed}});
    }

    const User user = Session::GetUser();
    const auto networks = Session::GetNetworks("");
    std::shared_ptr<Network> network;
    for (const auto &candidate : networks)
        if (candidate && candidate->networkId == networkId) {
            network = candidate;
            break;
        }
    if (!network) return InitResponse("No network match to networkId: " + networkId);

    // The public key stored locally for this user's network tells which member is this device.
    std::string ownKey;
    for (const auto &stored : LocalData::GetUser(user.userId).networks)
        if (stored.networkId == networkId) {
            ownKey = stored.channelPublicKey;
            break;
        }
    json dump;
    std::shared_ptr<ParameterConf> stored;
    {
        auto lock = Session::SessionLock();
        // Cleared first, so that a node set by an earlier dump does not remain when no member
        // matches. This writes to the shared network and therefore needs the lock.
        network->localNode = NetworkNode();
        for (const auto &member : network->memberConf)
            if (member.channelPublicKey == ownKey) {
                network->localNode = member;
                break;
            }
        // From here on the work is done on this copy, so removing and masking members leaves the
        // live network as it was.
        to_json(dump, *network);
        // Sharing ownership keeps the switches alive after the lock is released, even if the
        // network is given others.
        stored = network->parameterConf;
    }
    // An "off" from either side is enough, which is why a caller can hide more but cannot undo
    // what the stored switches hide.
    auto off = [&](const char *key) {
        return (stored && stored->GetNetworkStr(key) == "off") ||
               (callerSwitches && callerSwitches->GetNetworkStr(key) == "off");
    };
    for (const auto &[key, member] : kDumpSwitches)
        if (off(key)) RemoveJsonKey(dump, member);
    // Unlike the other members, the raw text is left out by default. The stored switch must be
    // "on", and a caller who passes switches must have it "on" there as well.
    const bool rawOn = stored && stored->GetNetworkStr("netDumpRawJson") == "on" &&
                       !(callerSwitches && callerSwitches->GetNetworkStr("netDumpRawJson") != "on");
    if (!rawOn) RemoveJsonKey(dump, "rawJson");
    // The raw member is JSON held as text, so it is parsed for maskJson to work on its members and
    // then written back as text.
    const std::string raw = GetStr(dump, "rawJson", "");
    if (!raw.empty()) {
        // The cloud's text carries the MDS passwords.
        json parsed = json::parse(raw, nullptr, false);
        if (parsed.is_discarded()) {
            // Text that does not parse cannot be masked, so it is dropped rather than returned.
            RemoveJsonKey(dump, "rawJson");
        } else {
            maskJson(parsed);
            dump["rawJson"] = parsed.dump();
        }
    }
    maskJson(dump);
    json answer = InitResponseOK();
    answer["network"] = std::move(dump);
    return answer;
}

json HttpWorkerGetTunnelJsonD::Response(const json &) {
    const auto networks = Session::GetNetworks("");
    {
        // The lock covers just the switch test and is released before the configuration is built.
        // The first network's switch decides for the whole configuration.
        auto lock = Session::SessionLock();
        if (!networks.empty() && networks.front() && networks.front()->parameterConf &&
            networks.front()->parameterConf->isDumpTunnelConfOff())
            return Data("Forbidden");
    }
    std::string error;
    json config = Session::GetTunnelJson(Session::GetUser().userId, error);
    // A failure to build is returned as an error, whereas the refusal above is a success that
    // carries "Forbidden".
    if (!error.empty()) return InitResponse(error);
    maskJson(config);
    return Data(std::move(config));
}

}  // namespace zelvor
