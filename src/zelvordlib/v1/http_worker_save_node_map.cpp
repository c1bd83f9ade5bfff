/*
 * Builds a snapshot of one connected network from the engine and posts it to the cloud. Request
 * finds the network and its vynid in the session, then asks the engine for the node info and the
 * route info, each through the two-step Query. MakeJson2Save merges both into one body, and the
 * base class sends it. For the time of that send the account id and token are kept in members,
 * which the two getters return while uploading_ is set. The engine readers report failure through
 * an error text, and the first one ends the request before anything is sent.
 */
#include "v1/http_worker_save_node_map.h"

#include <memory>

#include "engine_calls.h"
#include "log.h"
#include "misc_util.h"
#include "session.h"
#include "v1/http_worker_connect.h"

namespace zelvor {

namespace {

// Size of the buffer for the length answer only; the main answer gets a buffer of the length the
// engine reports.
constexpr size_t kLengthBuffer = 1024;

using LengthQuery = int32_t (*)(const char *, void *, size_t, uint64_t);
using AnswerQuery = int32_t (*)(char *, void *, size_t, uint64_t);

// The two-step engine query: the length first, then the answer in a buffer of exactly that
// size. Every failure, a stopped instance included, is an error text, never an exception.
json Query(std::string request, LengthQuery lengthQuery, AnswerQuery answerQuery,
           const char *lengthName, const char *answerName, const char *lengthKey,
           const char *logLine, int64_t vynid, std::string &error) {
    // Cleared first because callers decide by error.empty(), and one error variable is passed
    // through several queries in a row.
    error.clear();
    // Zero-filled, so reading it through c_str() below ends where the engine's text ends.
    std::string lengthText(kLengthBuffer, '\0');
    int32_t status = lengthQuery(request.c_str(), lengthText.data(), kLengthBuffer,
                                 static_cast<uint64_t>(vynid));
    if (status != 0) {
        error = std::string(lengthName) + " error = " + std::to_string(status);
        return nullptr;
    }
    // Parsing with exceptions off gives a discarded value for bad text instead of throwing, which
    // keeps this function's promise to report by error text.
    const json lengthAnswer = json::parse(lengthText.c_str(), nullptr, false);
    // The default 0 lies below the smallest accepted length, so it ends in the error just as a
    // reported 0 or -1 does; this also keeps a negative number from being cast to a huge size_t.
    const int64_t length = GetLong(lengthAnswer, lengthKey, 0);
    if (length < 1) {
        error = std::string(lengthName) + " error = bad length " + std::to_string(length);
        return nullptr;
    }
    // A reported length of 512 gives 512 zero bytes, and std::string keeps its own terminator
    // after them, so c_str() stays bounded even when the engine fills the whole buffer.
    std::string text(static_cast<size_t>(length), '\0');
    // The answer call takes a non-const char pointer, which is why request is passed by value:
    // data() then points into this function's own copy.
    status = answerQuery(request.data(), text.data(), text.size(), static_cast<uint64_t>(vynid));
    if (status != 0) {
        error = std::string(answerName) + " error = " + std::to_string(status);
        return nullptr;
    }
    log_debug(logLine);
    log_debug(std::string(text.c_str()));
    json answer = json::parse(text.c_str(), nullptr, false);
    // Valid JSON that is not an object, such as an array or a number, is refused too, because the
    // callers convert the answer into a struct.
    if (answer.is_discarded() || !answer.is_object()) {
        error = std::string(answerName) + " error = the answer is not JSON";
        return nullptr;
    }
    return answer;
}

// With alwaysId the id comes from the numeric localNodeId and is written even when it is 0.
// Otherwise the text nodeId is used, and an empty one or "0" leaves the key out.
json NodeJson(const NodeInfo &node, bool alwaysId) {
    json out = json::object();
    if (alwaysId)
        out["nodeId"] = std::to_string(node.localNodeId);
    else if (!node.nodeId.empty() && node.nodeId != "0")
        out["nodeId"] = node.nodeId;
    SetJsonIf(out, "publicIpv4Address", node.publicIpv4Address);
    SetJsonIf(out, "publicIpv4Port", static_cast<int64_t>(node.publicIpv4Port));
    SetJsonIf(out, "publicIpv6Address", node.publicIpv6Address);
    SetJsonIf(out, "publicIpv6Port", static_cast<int64_t>(node.publicIpv6Port));
    return out;
}

}  // namespace

std::string HttpWorkerSaveNodeMap::GetUrlReal(const json &request) {
    // Fills the networkId part of the path from the request, so the body must carry "networkId":
    // with "42" the path ends in /networks/42/node-maps.
    return StrReplace(HttpWorker::GetUrlReal(request), "networkId",
                      GetStr(request, "networkId", ""));
}

std::string HttpWorkerSaveNodeMap::GetAccountId(const json &request) {
    // During an upload the account belongs to the network's user, who need not be the signed-in
    // one; at other times the base class decides.
    return uploading_ ? accountId_ : HttpWorker::GetAccountId(request);
}

std::string HttpWorkerSaveNodeMap::GetUserToken(const json &request) {
    return uploading_ ? token_ : HttpWorker::GetUserToken(request);
}

// On failure error is set and a default NativeNodeInfo comes back, so callers have to test error
// and not the result.
NativeNodeInfo HttpWorkerSaveNodeMap::GetNodeInfo(const std::string &localNodeId, int64_t vynid,
                                                  std::string &error) {
    const EngineCommands engine = GetEngineCommands();
    json answer =
        Query(json{{"local-node-id", str2long(localNodeId, 0)}}.dump(), engine.getNodeInfoLength,
              engine.getNodeInfo, "get_node_info_length", "get_node_info", "json-node-info-length",
              "-------------> get_node_info: ", vynid, error);
    NativeNodeInfo info;
    if (!error.empty()) return info;
    // A field of the wrong type makes from_json throw. The half-filled info is then dropped for a
    // fresh one, so no partial data gets out.
    try {
        from_json(answer, info);
    } catch (const std::exception &e) {
        error = std::string("get_node_info error = ") + e.what();
        return NativeNodeInfo();
    }
    return info;
}

// Follows the same contract as GetNodeInfo: a non-empty error means the returned RouteInfo is only
// a default value.
RouteInfo HttpWorkerSaveNodeMap::GetRouteInfo(int64_t vynid, std::string &error) {
    const EngineCommands engine = GetEngineCommands();
    json answer = Query(json{{"remote-node-id", -1}}.dump(), engine.getRouteInfoLength,
                        engine.getRouteInfo, "get_route_info_length", "get_route_info",
                        "json-route-info-length", "-------------> get_route_info: ", vynid, error);
    RouteInfo info;
    if (!error.empty()) return info;
    try {
        from_json(answer, info);
    } catch (const std::exception &e) {
        error = std::string("get_route_info error = ") + e.what();
        return RouteInfo();
    }
    return info;
}

// Works on its two arguments alone, without the session or the engine. The three lists are present
// in the result even when they are empty.
json HttpWorkerSaveNodeMap::MakeJson2Save(const NativeNodeInfo &nodeInfo,
                                          const RouteInfo &routeInfo) {
    json out = json::object();
    out["localNodeId"] = std::to_string(nodeInfo.localNodeId);
    out["localNodeInfo"] = NodeJson(nodeInfo.localNodeNetInfo, true);
    json forwards = json::array();
    for (const auto &node : nodeInfo.fwdNodeNetInfo) {
        json item = json::object();
        SetJsonIf(item, "nodeId", node.nodeId);
        SetJsonIf(item, "nodeType", node.fwdNodeType);
        SetJsonIf(item, "connectionStatus", node.connectionStatus);
        SetJsonIf(item, "handshakeStatus", node.handshakeStatus);
        forwards.push_back(std::move(item));
    }
    out["forwardNodes"] = std::move(forwards);
    json indexes = json::array();
    for (const auto &node : nodeInfo.indexNodeNetInfo) {
        json item = NodeJson(node, false);
        SetJsonIf(item, "status", node.status);
        indexes.push_back(std::move(item));
    }
    out["indexNodes"] = std::move(indexes);
    json peers = json::array();
    for (const auto &route : routeInfo.routeInfo) {
        json item = json::object();
        SetJsonIf(item, "nodeId", route.remoteNodeId);
        // Written for each peer, with "0" in place of an empty forwarding node id, so the key is
        // never absent.
        item["forwardNodeId"] = route.fwdNodeId.empty() ? std::string("0") : route.fwdNodeId;
        SetJsonIf(item, "connectionType", route.connectionType);
        SetJsonIf(item, "connectionStatus", route.connectionStatus);
        SetJsonIf(item, "handshakeMode", route.handshakeMode);
        SetJsonIf(item, "handshakeStatus", route.handshakeStatus);
        SetJsonIf(item, "lastIndexRequestAge", route.lastRequestAge);
        item["ipv4PingLatency"] = route.addr4PingLatency;
        item["ipv6PingLatency"] = route.addr6PingLatency;
        item["stats"] = {{"inPackets", route.stats.inPackets},
                         {"inBytes", route.stats.inBytes},
                         {"outPackets", route.stats.outPackets},
                         {"outBytes", route.stats.outBytes}};
        peers.push_back(std::move(item));
    }
    out["peerNodes"] = std::move(peers);
    return out;
}

json HttpWorkerSaveNodeMap::Request(const json &request) {
    // While an upload is in progress the request goes straight to the base class, without
    // gathering the node map again.
    if (uploading_) return HttpWorker::Request(request);
    const std::string userId = GetStr(request, "userId", "");
    std::shared_ptr<Network> network;
    json found = HttpWorkerConnectD::GetNetworkByNetworkKey(request, network, userId);
    if (!IsResponseOK(found)) return found;
    const std::string networkId = network->networkId;
    const int64_t vynid = Session::GetConnectedVynid(networkId, userId);
    if (!Session::IsConnected(std::to_string(vynid), userId))
        return InitResponse("Network not connected");
    // The inner block releases the session lock before the engine is queried, so slow engine calls
    // do not hold up other users of the session. Only the node id is copied out.
    std::string localNodeId;
    {
        auto lock = Session::SessionLock();
        const auto connected = Session::GetConnectedNetworksMap(userId);
        auto it = connected.find(networkId);
        // The network is looked up again under the lock, as it may have been disconnected since
        // the check above.
        if (it == connected.end() || !it->second) return InitResponse("Network not connected");
        localNodeId = it->second->ownNode.nodeId;
    }
    std::string error;
    const NativeNodeInfo nodeInfo = GetNodeInfo(localNodeId, vynid, error);
    if (!error.empty()) return InitResponse(error);
    const RouteInfo routeInfo = GetRouteInfo(vynid, error);
    if (!error.empty()) return InitResponse(error);
    json body = MakeJson2Save(nodeInfo, routeInfo);
    body["forwardByCli"] = "placeholder";
    body["networkId"] = networkId;

    // The network's own user's account and token, as the connect recorded them; the signed-in
    // user's only when the network is theirs.
    accountId_ = Session::GetAccountId(userId);
    token_ = Session::GetToken(userId);
    const User current = Session::GetUser();
    // The signed-in user stands in only when no user was named or the named one is the same. With
    // userId "7", no recorded token and "9" signed in, the request ends with the error below
    // instead of posting under "9".
    if (token_.empty() && (userId.empty() || userId == current.userId)) {
        // Account id and token are replaced together, so both belong to the same user.
        accountId_ = current.accountId;
        token_ = current.token;
    }
    if (token_.empty()) return InitResponse("No token for userId = " + userId);
    // Set only after both members are filled, since the getters switch to them from here on.
    uploading_ = true;
    json answer = HttpWorker::Request(body);
    uploading_ = false;
    return answer;
}

}  // namespace zelvor
