// The mock cloud's network answers: the network list of each mock user, member registration
// and the configuration pull with the change flags a test puts into its request.
#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "misc_util.h"
#include "session.h"
#include "v1/http_worker_mocks.h"

namespace zelvor {

namespace {

constexpr const char *kForwardNodeA = "100000000000000501";
constexpr const char *kForwardNodeB = "100000000000000502";
constexpr const char *kDomainA = "intranet.alpha.example";
constexpr const char *kDomainB = "intranet.beta.example";
constexpr const char *kMdsPassword = "mds-sample-5521";

// A file that does not parse comes back as null json instead of an exception or a discarded value,
// so callers need no special test for nlohmann's discarded state.
json ReadSample(const std::string &path) {
    json parsed = json::parse(ReadFile(path), nullptr, false);
    return parsed.is_discarded() ? json() : parsed;
}

// Takes the reply a test has stored, which is consumed by this call. An empty object or array
// counts as no override just like null, so the callers need only is_null(), and a test cannot use
// {} to force an empty answer.
json TakeOverride() {
    json override = MockLocalData::GetMockJson();
    return !override.is_null() && !override.empty() ? override : json();
}

// The first two networks of a list reply; fewer make the mock's request fail.
std::pair<Network, Network> FirstTwo(const json &reply) {
    std::vector<Network> networks = fromListNetworks(reply);
    if (networks.size() < 2) throw std::runtime_error("mock network list holds fewer than two");
    // Moving out of the vector avoids copying the member lists; the returned networks are
    // independent of the json reply, so edits to them show up only after ToJson writes them back.
    return {std::move(networks[0]), std::move(networks[1])};
}

json ToJson(const Network &network) {
    json j;
    to_json(j, network);
    return j;
}

// Builds one proxy host entry tied to a node of "network1". With withType false the "type" key is
// left out altogether rather than set to zero, which gives tests an entry without a type.
json ProxyHost(const std::string &ipv4, const std::string &ipv6, const std::string &nodeId,
               bool withType) {
    json host = {{"domain", ""},
                 {"ipv4", ipv4},
                 {"ipv6", ipv6},
                 {"nodes", json::array({{{"networkId", "network1"}, {"nodeId", nodeId}}})}};
    if (withType) host["type"] = 3;
    return host;
}

// Fills only the domain list; both address lists are present but empty, so the target is matched
// by name alone.
json TargetDomains(std::vector<std::string> domains) {
    return {{"domain", std::move(domains)}, {"ipv4", json::array()}, {"ipv6", json::array()}};
}

// The proxy and DNS block of the list answer that a test selects by its local node id; null
// for any other id.
json ProxyBlock(const std::string &localNodeId) {
    // Two entries point at the same host and both list kDomainA: the first has kDomainA and
    // kDomainB, the second kDomainA again. The overlap is the point of the case, so keep the
    // repeated domain when changing the data.
    if (localNodeId == "AvoidDuplicateOutboundEntries") {
        json host = ProxyHost("10.102.119.200", "", "1008", true);
        return {{"proxyConf", json::array({{{"targetHost", TargetDomains({kDomainA, kDomainB})},
                                            {"proxyHost", json::array({host})}},
                                           {{"targetHost", TargetDomains({kDomainA})},
                                            {"proxyHost", json::array({host})}}})}};
    }
    // One entry whose host carries both an IPv4 and an IPv6 address, where the case above leaves
    // IPv6 blank.
    if (localNodeId == "DualStackIps") {
        json host = ProxyHost("10.102.119.200", "fd00:a:b::200", "1008", true);
        return {{"proxyConf", json::array({{{"targetHost", TargetDomains({kDomainA, kDomainB})},
                                            {"proxyHost", json::array({host})}}})}};
    }
    // DNS only: proxyConf is present but empty, and the DNS server address stands in the host's
    // "domain" field while ipv4, ipv6 and nodes stay blank.
    if (localNodeId == "GetTunnelJsonJustDns") {
        json host = {{"domain", "9.9.9.9"},
                     {"ipv4", ""},
                     {"ipv6", ""},
                     {"nodes", json::array()},
                     {"type", 2}};
        return {{"proxyConf", json::array()},
                {"dnsConf", json::array({{{"targetHost", TargetDomains({kDomainA})},
                                          {"dnsHost", json::array({host})}}})}};
    }
    // The node id is text that is not a number and the host has no "type", unlike the hosts of the
    // other proxy cases. MakeResponse uses this block for user1 and for user2.
    if (localNodeId == "TestMultipleUsers") {
        json host = ProxyHost("10.102.119.155", "fd00:a:b::155", "XXX", false);
        return {{"proxyConf", json::array({{{"targetHost", TargetDomains({kDomainA})},
                                            {"proxyHost", json::array({host})}}})}};
    }
    return nullptr;
}

// Node A is added to both networks under different ports, 9027 in the first and 9037 in the
// second, while node B exists only in the second. The same node id can therefore not be taken as
// unique across networks.
void AddForwardNodes(Network &first, Network &second) {
    first.forwardConf.emplace_back(kForwardNodeA, "172.19.0.3", "fd00:19::3", 9027);
    second.forwardConf.emplace_back(kForwardNodeA, "172.19.0.3", "fd00:19::3", 9037);
    second.forwardConf.emplace_back(kForwardNodeB, "172.19.0.4", "fd00:19::4", 9038);
}

// Built once on first use and shared by later calls; assigning the result into a network's json
// copies it, so a caller's edits do not reach this constant.
const json &User3Websocket() {
    static const json conf = {
        {"websocketNodes",
         json::array(
             {{{"nodeId", "987"}, {"ipv4", "172.19.0.10"}, {"ipv6", "fd00:19::10"}, {"port", 9088}},
              {{"nodeId", "988"},
               {"ipv4", "172.19.0.11"},
               {"ipv6", "fd00:19::11"},
               {"port", 9099}}})}};
    return conf;
}

const json &User3Parameters() {
    static const json conf = {
        {"networkParameterConf", {{"netDumpMdsConf", "ABC"}, {"netDiscoverInLanWorker", "on"}}},
        {"nodeParameterConf",
         {{"nodePfFilter", "123"}, {"nodeMaxRoutes", 901}, {"nodeWebsocketMaxConnections", 902}}}};
    return conf;
}

// One row of the registration table: the member entries the cloud hands out for a user.
struct MemberRow {
    std::string networkId;
    std::string nodeId;
    std::string ipv4;
    std::string ipv6;
    int port;
};

// Translates the user id at the front of a pull request into the name that MakeResponse expects as
// its email, for example "u00100" into "user100". An unknown id gives an empty string, which
// MakeResponse then checks like any other name.
std::string PullUser(const std::string &first) {
    static const std::map<std::string, std::string> users = {
        {"u001", "user1"}, {"u002", "user2"}, {"u003", "user3"},     {"u004", "user4"},
        {"u005", "user5"}, {"u006", "user6"}, {"u00100", "user100"}, {"u00101", "user101"}};
    auto it = users.find(first);
    return it == users.end() ? std::string() : it->second;
}

// Changes every member entry of the user in this network and does nothing if the user has none.
// Ports are overwritten but the domain is appended, so entries already in proxyDomains remain.
void SetProxy(Network &network, const std::string &userId, int http, int socks,
              const std::string &domain) {
    for (NetworkNode &node : network.memberConf) {
        if (node.userId != userId) continue;
        node.httpProxyPort = http;
        node.socksProxyPort = socks;
        node.proxyDomains.push_back(domain);
    }
}

// Resets all members, whoever owns them, in contrast to SetProxy, which touches one user's
// entries.
void ClearProxy(Network &network) {
    for (NetworkNode &node : network.memberConf) {
        node.httpProxyPort = 0;
        node.socksProxyPort = 0;
        node.proxyDomains.clear();
    }
}

}  // namespace

json HttpWorkerListMock::Response(const json &request) {
    json override = TakeOverride();
    if (!override.is_null()) return override;
    // Forward nodes are left out here; only the configuration pull asks for them.
    json reply = MakeResponse(GetStr(request, "email", ""), false, request);
    // Echoes the id from the request, even on an error reply. The choice of a proxy block in
    // MakeResponse depends on the session's local node id instead, so the two can differ.
    reply["localNodeId"] = GetStr(request, "localNodeId", "");
    return reply;
}

// Shared by the list answer and the configuration pull. The email decides which of the two sample
// networks appear, and for some users extra configuration is added or "data" changes from an array
// to an object. The result is built from a freshly read sample each time, so no change carries
// over to the next request.
json HttpWorkerListMock::MakeResponse(const std::string &email, bool addForwardNodes,
                                      const json &request) {
    // These two names are answered straight from their own sample file, before the user table is
    // consulted, so they need no entry there and get neither forward nodes nor a proxy block.
    if (email == "proxyconf@networkconf" || email == "10@networks") {
        const std::string folder = email == "10@networks" ? "10networks" : "proxyconf";
        return ReadSample(GetWorkingDirectory() + "zelvor-proto/" + folder + "/networks.json");
    }
    if (HttpWorkerLoginMock().GetUsers().count(email) == 0) return InitResponse("Error user");
    json reply = ReadSample(GetWebServerFile("networks/query/response.json"));
    auto [first, second] = FirstTwo(reply);
    if (addForwardNodes) AddForwardNodes(first, second);
    // Serialized after AddForwardNodes, since later changes to first or second would no longer
    // reach the reply.
    json j1 = ToJson(first);
    json j2 = ToJson(second);
    json list = json::array();
    const std::string localNodeId = Session::GetLocalNodeId();
    if (email == "user1") {
        // Account "accu002" sees only the second network: the list is then [j2] instead of [j1,
        // j2].
        if (GetStr(request, "accountId", "") != "accu002") {
            // A test can inject parameterConf into the first network by sending JSON text as the
            // first exParams element. The search for a brace tells such text from plain flags like
            // "u001", which a configuration pull puts in the same place; text that has a brace but
            // does not parse is ignored.
            json exParams = GetJson(request, "exParams");
            if (exParams.is_array() && !exParams.empty() && exParams[0].is_string() &&
                exParams[0].get<std::string>().find('{') != std::string::npos) {
                json parameters = json::parse(exParams[0].get<std::string>(), nullptr, false);
                if (!parameters.is_discarded()) j1["parameterConf"] = parameters;
            }
            list.push_back(j1);
        }
        list.push_back(j2);
        reply["data"] = list;
        // With a matching local node id, "data" becomes an object holding the proxy or DNS block
        // and the list under "networkConf". Otherwise it stays a plain array.
        json block = ProxyBlock(localNodeId);
        if (!block.is_null()) {
            block["networkConf"] = list;
            reply["data"] = block;
        }
    } else if (email == "user2" || email == "user3" || email == "user4" || email == "user5") {
        if (email == "user3") {
            j1["websocketConf"] = User3Websocket();
            j1["parameterConf"] = User3Parameters();
        }
        list.push_back(j1);
        reply["data"] = list;
        // user2 gets the block for this single id only; the other ids known to ProxyBlock affect
        // user1 alone.
        if (email == "user2" && localNodeId == "TestMultipleUsers") {
            json block = ProxyBlock(localNodeId);
            block["networkConf"] = list;
            reply["data"] = block;
        }
    } else {
        // user6 and user101 get the second network, user100 gets both, and any other user of the
        // table gets an empty list with an otherwise normal reply.
        if (email == "user6" || email == "user101") list.push_back(j2);
        if (email == "user100") list = json::array({j1, j2});
        reply["data"] = list;
    }
    return reply;
}

// Picks the member rows for the user, then joins each row with the key set at the same position of
// the request. No state is kept, so registering twice gives the same nodes and addresses again.
json HttpWorkerRegisterMemberMock::Response(const json &request) {
    json override = TakeOverride();
    if (!override.is_null()) return override;
    const std::string userId = GetStr(request, "userId", "");
    std::string dataUser = userId;
    std::vector<MemberRow> rows;
    // The second id is an alias: its answer names "u00100" as the user, and through dataUser it
    // also takes the localNodeId branch at the end.
    if (userId == "u00100" || userId == "90000055") {
        dataUser = "u00100";
        rows = {{"network1", "7009", "10.1.0.77", "fd00:1::77", 9006},
                {"network2", "7010", "10.1.0.78", "fd00:1::78", 9009}};
    } else if (userId == "u00101") {
        rows = {{"network2", "7011", "10.1.0.79", "", 9011}};
    } else if (userId == "u8899") {
        // Both rows share one IPv4 address and port and differ only in network and node id.
        rows = {{"network1", "70115", "10.1.0.79", "", 9011},
                {"network2", "70116", "10.1.0.79", "", 9011}};
    } else {
        return InitResponse("Error from server");
    }
    json keys = GetJson(request, "keys");
    // Each row needs its own key set, so u00100 must send at least two. Surplus key sets are
    // ignored; too few fail the whole request before keys[i] could run past the end.
    if (!keys.is_array() || keys.size() < rows.size()) {
        return InitResponse("Error from server");
    }
    json data = json::array();
    for (size_t i = 0; i < rows.size(); ++i) {
        json entry = {{"accountId", "accu001"}, {"networkId", rows[i].networkId},
                      {"userId", dataUser},     {"nodeId", rows[i].nodeId},
                      {"ipv4", rows[i].ipv4},   {"ipv4Netmask", "255.255.255.0"},
                      {"ipv6PrefixLen", 64},    {"port", rows[i].port}};
        // A row without IPv6 omits the key instead of sending an empty string, although
        // ipv6PrefixLen is still present.
        if (!rows[i].ipv6.empty()) entry["ipv6"] = rows[i].ipv6;
        // The public keys are echoed from the request, with an empty string for a missing one, so
        // the client finds its own keys in the new member entries.
        for (const char *key : {"channelPublicKey", "ckcPublicKey", "pqcSignPublicKey"}) {
            entry[key] = GetStr(keys[i], key, "");
        }
        data.push_back(entry);
    }
    json reply = InitResponseOK();
    reply["data"] = data;
    if (dataUser == "u00100") reply["localNodeId"] = GetStr(request, "nodeId", "");
    reply["deviceId"] = GetStr(request, "deviceId", "");
    return reply;
}

// Returns a copy of the reply with one change chosen by index: 0 or 1 puts the given network in
// that slot, 88 keeps only the first network and ignores the argument. Any other value, such as -1
// or 10000, returns the reply as it was.
json HttpWorkerHotUpdateMock::ReplaceNetwork(const json &reply, int index, const Network &network) {
    if (index != 0 && index != 1 && index != 88) return reply;
    json data = GetJson(reply, "data");
    // Only the array form of "data" is accepted; the object form with "networkConf" that
    // MakeResponse produces for a proxy block ends in this exception.
    if (!data.is_array() || data.size() < 2) {
        throw std::runtime_error("mock pull reply holds fewer than two networks");
    }
    json changed = reply;
    if (index == 0) changed["data"] = json::array({ToJson(network), data[1]});
    if (index == 1) changed["data"] = json::array({data[0], ToJson(network)});
    if (index == 88) changed["data"] = json::array({data[0]});
    return changed;
}

// The first string in exParams names the user and the rest are change flags. For u001 the flags
// edit two Network copies and record in index1 and index2 which of them must be written back.
// Flags add up, and their blocks run in a fixed order whatever their order in the request, so a
// later block wins where two touch the same field.
json HttpWorkerHotUpdateMock::Response(const json &request) {
    json override = TakeOverride();
    if (!override.is_null()) return override;
    std::vector<std::string> flags;
    ForEachElement(GetJson(request, "exParams"), [&flags](const json &element) {
        if (element.is_string()) flags.push_back(element.get<std::string>());
    });
    // A pull without any string flag reports success with no networks added.
    if (flags.empty()) return InitResponseOK();
    auto has = [&flags](const char *flag) {
        return std::find(flags.begin(), flags.end(), flag) != flags.end();
    };
    json reply = HttpWorkerListMock().MakeResponse(PullUser(flags[0]), true, request);
    // Attached before the user test below, so the echo works for users other than u001 too.
    if (has("returnRequest")) reply["request"] = request;
    if (flags[0] != "u001") return reply;
    // Named, not a structured binding: lambdas below capture the first network.
    std::pair<Network, Network> both = FirstTwo(reply);
    // References into the pair: whatever the blocks below set through n1, n2, u1 and u2 lands in
    // the objects that ReplaceNetwork serializes at the end.
    Network &n1 = both.first;
    Network &n2 = both.second;
    // -1 means unchanged. A block that edits a network must also set its index, or the edit never
    // reaches the reply.
    int index1 = -1;
    int index2 = -1;
    ConfUpdate &u1 = n1.confUpdate;
    ConfUpdate &u2 = n2.confUpdate;
    // The network stays in the list and only its nodeStatus changes; dropping the entry itself is
    // what disconnectNetwork2 does.
    if (has("removeNetwork1")) {
        u1.nodeStatus = 4;
        index1 = 0;
    }
    if (has("removeNetwork2")) {
        u2.nodeStatus = 4;
        index2 = 1;
    }
    if (has("updateNetwork1")) {
        // Drops the second member and keeps the first. With fewer than two members nothing is
        // erased, but the update is still announced.
        if (n1.memberConf.size() > 1) n1.memberConf.erase(n1.memberConf.begin() + 1);
        u1.updateMemberConf = true;
        index1 = 0;
    }
    if (has("addIndexNetwork1")) {
        n1.indexConf.emplace_back("60001", "198.51.100.61", "2001:db8:61::1", 8001);
        u1.updateIndexConf = true;
        index1 = 0;
    }
    if (has("addIndexNetwork2")) {
        n2.indexConf.emplace_back("60002", "198.51.100.62", "2001:db8:62::1", 8001);
        n2.indexConf.emplace_back("60003", "198.51.100.63", "2001:db8:63::1", 8001);
        u2.updateIndexConf = true;
        index2 = 1;
    }
    if (has("addForwardNetwork1")) {
        n1.forwardConf.emplace_back("61001", "198.51.100.71", "2001:db8:71::1", 8801);
        u1.updateForwardConf = true;
        index1 = 0;
    }
    if (has("removeForwardNetwork2")) {
        // Removes the entry at the front; the update flag is raised even when there was nothing to
        // remove.
        if (!n2.forwardConf.empty()) n2.forwardConf.erase(n2.forwardConf.begin());
        u2.updateForwardConf = true;
        index2 = 1;
    }
    // Announces a subnet update without altering the subnet data, as does the flag for the second
    // network.
    if (has("updateSubnets1")) {
        u1.updateSubnetConf = true;
        index1 = 0;
    }
    if (has("updateSubnets2")) {
        u2.updateSubnetConf = true;
        index2 = 1;
    }
    if (has("updateMds")) {
        n1.mdsConf.cacheConf.push_back({"localhost", "127.0.0.1", "::1", 16379, kMdsPassword});
        u1.updateMdsConf = true;
        index1 = 0;
    }
    // updateProxy2 includes the change of updateProxy1, so it alters both networks: u001 gets
    // ports 10008 and 10009 in the first and 11008 and 11009 in the second.
    if (has("updateProxy1") || has("updateProxy2")) {
        u1.updateProxyConf = true;
        SetProxy(n1, "u001", 10008, 10009, kDomainA);
        SetProxy(n1, "u002", 20008, 20009, kDomainB);
        index1 = 0;
    }
    if (has("updateProxy2")) {
        SetProxy(n2, "u001", 11008, 11009, kDomainA);
        SetProxy(n2, "u006", 22008, 22009, kDomainB);
        u2.updateProxyConf = true;
        index2 = 1;
    }
    // Runs after the two proxy flags above, so combined with them it still leaves all members
    // without ports and domains.
    if (has("updateProxy3")) {
        ClearProxy(n1);
        ClearProxy(n2);
        u1.updateProxyConf = true;
        u2.updateProxyConf = true;
        index1 = 0;
        index2 = 1;
    }
    // 10000 matches no case of ReplaceNetwork and so discards edits made to the first network by
    // the blocks above; 88 drops the second. Flags handled further down may set the indexes again,
    // in which case their values win.
    if (has("disconnectNetwork2")) {
        index1 = 10000;
        index2 = 88;
    }
    auto versions = [&n1](const char *index, const char *node) {
        n1.indexConfVersion = index;
        n1.nodeParameterConfVersion = node;
    };
    // Flags that touch only the first network. The lambdas capture by reference and run in the
    // loop below, before n1 is serialized.
    const std::vector<std::pair<const char *, std::function<void()>>> n1Flags = {
        {"updateIpFilterConf",
         [&] {
             u1.updateIpFilterConf = true;
             versions("IpFilter001", "IpFilter002");
         }},
        {"updateNetworkIpFilterConf", [&] { u1.updateNetworkIpFilterConf = true; }},
        {"updateNodeIpFilterConf", [&] { u1.updateNodeIpFilterConf = true; }},
        {"updateCommonParameterConf",
         [&] {
             u1.updateCommonParameterConf = true;
             versions("updateParameter001", "updateParameter002");
         }},
        {"updateNetworkParameterConf",
         [&] {
             u1.updateNetworkParameterConf = true;
             versions("updateParameter001", "updateParameter002");
         }},
        {"updateNodeParameterConf",
         [&] {
             u1.updateNodeParameterConf = true;
             versions("updateParameter001", "updateParameter002");
         }},
    };
    // Several flags may match, and they apply in table order: updateIpFilterConf together with
    // updateCommonParameterConf raises both update flags but leaves the version strings of the
    // latter, "updateParameter001" and "updateParameter002".
    for (const auto &[flag, apply] : n1Flags) {
        if (!has(flag)) continue;
        apply();
        index1 = 0;
    }
    const bool hotProxy = has("newNetworkConfHotUpdateProxy");
    if (hotProxy) {
        u1.updateProxyConf = true;
        n1.proxyConfVersion = "proxyConfVersion001";
        index1 = 0;
        // Overrides the 88 of disconnectNetwork2, so the second network stays in this answer.
        index2 = 1;
    }
    // The first network goes first because index 88 shrinks the list to one entry, after which a
    // replacement would fail the size test.
    reply = ReplaceNetwork(reply, index1, n1);
    reply = ReplaceNetwork(reply, index2, n2);
    if (!hotProxy) return reply;
    json host = {
        {"type", 3},
        {"ipv4", "10.0.82.69"},
        {"ipv6", ""},
        {"domain", ""},
        {"nodes",
         json::array({{{"networkId", "100000000000000601"}, {"nodeId", "100000000000000602"}}})}};
    // The answer is started afresh and takes over only the network list, moved from "data" to
    // "data.networkConf" beside the proxy entry. Other fields of the reply, such as an echoed
    // request, are not carried along.
    json answer = InitResponseOK();
    answer["data"] = {{"proxyConf", json::array({{{"targetHost", TargetDomains({kDomainA})},
                                                  {"proxyHost", json::array({host})}}})},
                      {"dnsConf", json::array()},
                      {"networkConf", GetJson(reply, "data")}};
    return answer;
}

}  // namespace zelvor
