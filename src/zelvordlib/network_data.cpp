/*
 * Reads a network from the cloud's JSON into a Network record and writes the record back out for
 * display. Reading keeps the whole object as compact text, then fills the scalars, the versions,
 * the node lists and the configuration sections; the network's own fields come before the members
 * because members inherit from them. Writing masks passwords in that kept text and reports pulled
 * versions through the getters. The ZELVOR_CONF_KINDS list generates the version code, so getters,
 * copying, reading and writing cover the same kinds.
 */
#include "network_data.h"

#include "json_util.h"

namespace zelvor {

namespace {

// Pairs each JSON key with the flag it sets. Both to_json and from_json walk this table, so a flag
// added to ConfUpdate but not here is neither read nor written. nodeStatus is a number and is
// handled apart.
const std::pair<const char *, bool ConfUpdate::*> kConfUpdateFlags[] = {
    {"updateMemberConf", &ConfUpdate::updateMemberConf},
    {"updateIndexConf", &ConfUpdate::updateIndexConf},
    {"updateForwardConf", &ConfUpdate::updateForwardConf},
    {"updateLogOptionConf", &ConfUpdate::updateLogOptionConf},
    {"updateSubnetConf", &ConfUpdate::updateSubnetConf},
    {"updateWebsocketConf", &ConfUpdate::updateWebsocketConf},
    {"updateProxyConf", &ConfUpdate::updateProxyConf},
    {"updateDnsConf", &ConfUpdate::updateDnsConf},
    {"updateMdsConf", &ConfUpdate::updateMdsConf},
    {"updateParameterConf", &ConfUpdate::updateParameterConf},
    {"updateCommonParameterConf", &ConfUpdate::updateCommonParameterConf},
    {"updateNetworkParameterConf", &ConfUpdate::updateNetworkParameterConf},
    {"updateNodeParameterConf", &ConfUpdate::updateNodeParameterConf},
    {"updateIpFilterConf", &ConfUpdate::updateIpFilterConf},
    {"updateNetworkIpFilterConf", &ConfUpdate::updateNetworkIpFilterConf},
    {"updateNodeIpFilterConf", &ConfUpdate::updateNodeIpFilterConf},
};

// One line without indentation. The replace handler puts U+FFFD in place of invalid UTF-8, where
// the default handler would throw.
std::string Compact(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Walks objects and arrays to any depth and changes the value in place. A value under the key
// "password" is replaced whole, whatever its type: {"a":[{"password":"x"}]} becomes
// {"a":[{"password":"***"}]}.
void MaskPasswords(json &value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "password")
                it.value() = "***";
            else
                MaskPasswords(it.value());
        }
    } else if (value.is_array()) {
        for (auto &element : value) MaskPasswords(element);
    }
}

// The kept raw text with every "password" value replaced; a text that does not parse as it is.
std::string MaskedRawJson(const std::string &raw) {
    // With exceptions switched off, a text that does not parse gives a discarded value instead of
    // throwing. The empty text of a record that was never read takes this way too.
    json parsed = json::parse(raw, nullptr, false);
    if (parsed.is_discarded()) return raw;
    MaskPasswords(parsed);
    return Compact(parsed);
}

template <typename Record>
json ArrayOrNull(const std::vector<Record> &list) {
    // An empty list is written as null, not as [].
    if (list.empty()) return json();
    json out = json::array();
    for (const auto &record : list) out.push_back(record);
    return out;
}

// NetworkIndex has no default constructor: each entry starts from empty texts and port 0.
void ReadIndexList(const json &j, const char *key, std::vector<NetworkIndex> &list) {
    list.clear();
    ForEachElement(GetJson(j, key), [&list](const json &element) {
        NetworkIndex index("", "", "", 0);
        from_json(element, index);
        list.push_back(std::move(index));
    });
}

// Builds the section from a default-made record, so a field that the section's from_json does not
// set keeps its default.
template <typename Record>
Record ReadRecord(const json &j, const std::string &key) {
    Record record;
    from_json(GetJson(j, key), record);
    return record;
}

}  // namespace

// Expands to one getter per kind. For index, GetPullIndexConfVersion returns pullIndexConfVersion,
// or indexConfVersion while the pulled one is empty.
#define ZELVOR_PULL_GETTER(lower, Upper)                                                         \
    std::string Network::GetPull##Upper##ConfVersion() const {                                   \
        return pull##Upper##ConfVersion.empty() ? lower##ConfVersion : pull##Upper##ConfVersion; \
    }
ZELVOR_CONF_KINDS(ZELVOR_PULL_GETTER)
#undef ZELVOR_PULL_GETTER

void Network::CopyVersions(const Network &other) {
// Copies the fields themselves, not the getters' results, so a pulled version that is empty in the
// other record stays empty here and its getter still falls back to the cloud's version.
#define ZELVOR_COPY_VERSIONS(lower, Upper)         \
    lower##ConfVersion = other.lower##ConfVersion; \
    pull##Upper##ConfVersion = other.pull##Upper##ConfVersion;
    ZELVOR_CONF_KINDS(ZELVOR_COPY_VERSIONS)
#undef ZELVOR_COPY_VERSIONS
}

bool Network::IsTunnelServer() const {
    // Without an own node id there is nothing to compare; the check also keeps an empty id from
    // matching a proxy node that has none.
    if (ownNode.nodeId.empty()) return false;
    // Both the network id and the node id must match, so a node listed for another network does
    // not count. The dnsConfItems are not consulted.
    for (const auto &rule : proxyConfItems)
        for (const auto &host : rule.proxyHost)
            for (const auto &node : host.nodes)
                if (node.networkId == networkId && node.nodeId == ownNode.nodeId) return true;
    return false;
}

void to_json(json &j, const ConfUpdate &r) {
    j = json{{"nodeStatus", r.nodeStatus}};
    for (const auto &[key, flag] : kConfUpdateFlags) j[key] = r.*flag;
}

void from_json(const json &j, ConfUpdate &r) {
    // A missing nodeStatus reads as 0, not as the 1 that a newly made ConfUpdate holds.
    r.nodeStatus = GetInt(j, "nodeStatus", 0);
    for (const auto &[key, flag] : kConfUpdateFlags) r.*flag = GetBool(j, key, false);
}

void to_json(json &j, const Network &r) {
    j = json::object();
    j["networkId"] = r.networkId;
    j["networkName"] = r.networkName;
    j["accountId"] = r.accountId;
    j["networkDescription"] = r.networkDescription;
    j["networkType"] = r.networkType;
// The pulled version goes out through its getter: with cloud version "5" and nothing pulled yet,
// both keys show "5".
#define ZELVOR_WRITE_VERSIONS(lower, Upper)         \
    j[#lower "ConfVersion"] = r.lower##ConfVersion; \
    j["pull" #Upper "ConfVersion"] = r.GetPull##Upper##ConfVersion();
    ZELVOR_CONF_KINDS(ZELVOR_WRITE_VERSIONS)
#undef ZELVOR_WRITE_VERSIONS
    j["confUpdate"] = r.confUpdate;
    j["logOptionConf"] = r.logOptionConf;
    // Shown as {} until the local node has a node id, rather than as a member full of empty
    // fields.
    j["localNode"] = r.localNode.nodeId.empty() ? json::object() : json(r.localNode);
    j["indexConf"] = ArrayOrNull(r.indexConf);
    j["forwardConf"] = ArrayOrNull(r.forwardConf);
    j["memberConf"] = ArrayOrNull(r.memberConf);
    j["subnetConf"] = r.subnetConf;
    j["websocketConf"] = r.websocketConf;
    j["mdsConf"] = r.mdsConf;
    j["ipFilterConf"] = r.ipFilterConf;
    // The pointer is null in a record that was never read from JSON.
    j["parameterConf"] = r.parameterConf ? r.parameterConf->GetParameterConfAll() : json();
    j["rawJson"] = MaskedRawJson(r.rawJson);
}

void from_json(const json &j, Network &r) {
    // The text is kept unmasked here; masking happens only in to_json, so code that uses rawJson
    // directly sees the passwords.
    r.rawJson = Compact(j);
    // A new object for each read instead of a change to the old one, since copies of the record
    // share the pointer and must keep their own parameters.
    r.parameterConf = std::make_shared<ParameterConf>(j);

    // These fields must be set before the member list is read, which copies some of them into
    // members.
    r.networkId = GetStr(j, "networkId", "");
    r.accountId = GetStr(j, "accountId", "");
    r.networkName = GetStr(j, "networkName", "");
    r.networkDescription = GetStr(j, "networkDescription", "");
    r.networkType = GetInt(j, "networkType", 0);
#define ZELVOR_READ_VERSION(lower, Upper) \
    r.lower##ConfVersion = GetStr(j, #lower "ConfVersion", "");
    ZELVOR_CONF_KINDS(ZELVOR_READ_VERSION)
#undef ZELVOR_READ_VERSION

    ReadIndexList(j, "indexConf", r.indexConf);
    ReadIndexList(j, "forwardConf", r.forwardConf);

    r.memberConf.clear();
    ForEachElement(GetJson(j, "memberConf"), [&r](const json &element) {
        NetworkNode member;
        from_json(element, member);
        // Older cloud answers leave the network's own fields out of each member.
        if (member.networkType == 0) member.networkType = r.networkType;
        // As with the type above, the network's value only fills a gap and a member's own value
        // wins: in a network named "A", a member without a name gets "A" and one named "B" keeps
        // it.
        if (member.accountId.empty()) member.accountId = r.accountId;
        if (member.networkName.empty()) member.networkName = r.networkName;
        if (member.networkDescription.empty()) member.networkDescription = r.networkDescription;
        r.memberConf.push_back(std::move(member));
    });

    // Each section is replaced as a whole. The pulled versions, localNode, ownNode, engineNodeId
    // and the proxy and DNS items are not touched by this function.
    r.subnetConf = ReadRecord<Subnets>(j, "subnetConf");
    r.websocketConf = ReadRecord<WebsocketConf>(j, "websocketConf");
    r.confUpdate = ReadRecord<ConfUpdate>(j, "confUpdate");
    r.logOptionConf = ReadRecord<LogOptions>(j, "logOptionConf");
    r.mdsConf = ReadRecord<MdsConf>(j, "mdsConf");
    r.ipFilterConf = ReadRecord<IpFilterConf>(j, "ipFilterConf");
}

std::vector<Network> fromListNetworks(const json &answer) {
    std::vector<Network> networks;
    ForEachElement(GetJson(answer, "data"), [&networks](const json &element) {
        // A new record per element, because from_json leaves some fields as they were.
        Network network;
        from_json(element, network);
        networks.push_back(std::move(network));
    });
    return networks;
}

std::string GetNodeId(const std::string &channelPublicKey,
                      const std::shared_ptr<Network> &network) {
    std::string nodeId;
    if (!network) return nodeId;
    // The loop does not stop at a match, so a later one overwrites it: members "3" and "8" with
    // the same key give "8".
    for (const auto &member : network->memberConf)
        if (member.channelPublicKey == channelPublicKey) nodeId = member.nodeId;
    return nodeId;
}

}  // namespace zelvor
