/*
 * Serves two queries about a running network by asking the engine: a trace towards one of its
 * members and the statistics of the user's own node. Both find the network and its instance
 * through FindConnected, pass JSON text to the engine and turn the filled buffer into json with
 * ParseAnswer; a failed step returns an error envelope at once. A trace takes two engine calls in
 * order, the first yielding a code that the second hands back to fetch the result. The session
 * lock is held only while member data is read, never across an engine call or a wait.
 */
#include "v1/http_worker_packet_trace.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "engine_calls.h"
#include "local_data.h"
#include "log.h"
#include "session.h"
#include "v1/http_worker_connect.h"

namespace zelvor {

namespace {

// Shared by all traces and atomic, so it can be changed while another thread is tracing. A trace
// waits twice, so the default of 3000 ms makes it last at least 6 seconds; zero or less means no
// pause.
std::atomic<int> traceWaitMs{3000};

// A missing trailing parameter reads as an empty string, which the requests treat as not given.
std::string At(const std::vector<std::string> &params, size_t i) {
    return i < params.size() ? params[i] : std::string();
}

// The network named by the request among the signed-in user's networks, and its running
// instance; an error envelope when either is missing.
json FindConnected(const json &request, std::shared_ptr<Network> &network, int64_t &vynid) {
    json found = HttpWorkerConnectD::GetNetworkByNetworkKey(request, network, "");
    if (!IsResponseOK(found)) return found;
    vynid = Session::GetConnectedVynid(network->networkId, "");
    if (!Session::IsConnected(std::to_string(vynid), ""))
        return InitResponse("Network not connected");
    return InitResponseOK();
}

// The engine's answer in a buffer the engine filled and terminated; an error envelope when it
// is not a JSON object (the instance stopped between the session check and the call).
json ParseAnswer(const std::string &buffer, const char *what, json &answer) {
    // Going through c_str() ends the text at the first zero byte and leaves out the unused rest of
    // the buffer. A buffer the engine never wrote to is therefore empty text and gives the error
    // below.
    answer = json::parse(buffer.c_str(), nullptr, false);
    if (answer.is_discarded() || !answer.is_object())
        return InitResponse(std::string(what) + ": the engine answer is not JSON");
    return InitResponseOK();
}

void Wait() {
    std::this_thread::sleep_for(std::chrono::milliseconds(traceWaitMs.load()));
}

}  // namespace

void HttpWorkerPacketTraceD::SetTraceWaitMs(int ms) {
    traceWaitMs = ms;
}

json HttpWorkerPacketTraceD::RequestVector(const std::vector<std::string> &params) {
    return Request(json{{"networkKey", At(params, 0)},
                        {"nodeId", At(params, 1)},
                        {"ipv4", At(params, 2)},
                        {"ipv6", At(params, 3)}});
}

json HttpWorkerPacketTraceD::Response(const json &request) {
    std::shared_ptr<Network> network;
    int64_t vynid = 0;
    json found = FindConnected(request, network, vynid);
    if (!IsResponseOK(found)) return found;
    const std::string nodeId = GetStr(request, "nodeId", "");
    const std::string ipv4 = GetStr(request, "ipv4", "");
    const std::string ipv6 = GetStr(request, "ipv6", "");
    // One target is enough; those given are each checked against the network's members below, and
    // empty ones are left out of the engine request.
    if (nodeId.empty() && ipv4.empty() && ipv6.empty())
        return InitResponse("IPv4, IPv6 or NodeId required");

    std::set<std::string> nodeIds, ipv4s, ipv6s;
    {
        // The member values are copied under the lock so that the checks and the long waits
        // afterwards run without blocking other session users.
        auto lock = Session::SessionLock();
        for (const auto &member : network->memberConf) {
            if (!member.nodeId.empty()) nodeIds.insert(member.nodeId);
            if (!member.ipv4.empty()) ipv4s.insert(member.ipv4);
            if (!member.ipv6.empty()) ipv6s.insert(member.ipv6);
        }
    }
    if (!nodeId.empty() && !nodeIds.count(nodeId))
        return InitResponse("NodeId does not belong to this network");
    if (!ipv4.empty() && !ipv4s.count(ipv4))
        return InitResponse("IPv4 does not belong to this network");
    if (!ipv6.empty() && !ipv6s.count(ipv6))
        return InitResponse("IPv6 does not belong to this network");

    json trace = json::object();
    if (!nodeId.empty()) trace["trace-request-dst-node-id"] = nodeId;
    if (!ipv4.empty()) trace["trace-request-dst-ipv4"] = ipv4;
    if (!ipv6.empty()) trace["trace-request-dst-ipv6"] = ipv6;
    const EngineCommands engine = GetEngineCommands();
    uint64_t code = 0;
    const std::string traceText = trace.dump();
    const int32_t sent =
        engine.sendTraceNodeRequest(traceText.c_str(), &code, static_cast<uint64_t>(vynid));
    // The pause comes before the result is tested, so a failed send also takes the full wait. On
    // success it gives the trace time to collect data before it is fetched.
    Wait();
    if (sent != 0) return InitResponse("send_trace_node_request = " + std::to_string(sent));

    // The code travels as a decimal string, not as a JSON number. The string is not const because
    // the engine call takes a writable pointer.
    std::string dataRequest = json{{"requestor-uniq-code", std::to_string(code)}}.dump();
    std::string buffer(kEngineAnswerBuffer, '\0');
    // One byte less than the buffer holds is offered, so the last byte stays zero and the text
    // remains terminated.
    const int32_t status = engine.getTraceNodeData(dataRequest.data(), buffer.data(),
                                                   buffer.size() - 1, static_cast<uint64_t>(vynid));
    Wait();
    if (status != 0) return InitResponse("get_trace_node_data = " + std::to_string(status));
    json data;
    json parsed = ParseAnswer(buffer, "get_trace_node_data", data);
    if (!IsResponseOK(parsed)) return parsed;
    json answer = InitResponseOK();
    answer["traceData"] = std::move(data);
    return answer;
}

json HttpWorkerGetNodeStatsD::RequestVector(const std::vector<std::string> &params) {
    return Request(json{{"networkKey", At(params, 0)}});
}

json HttpWorkerGetNodeStatsD::Response(const json &request) {
    // Tested first so that an empty key gets its own message instead of a failed lookup.
    if (GetStr(request, "networkKey", "").empty())
        return InitResponse("Network index or network ID is required");
    std::shared_ptr<Network> network;
    int64_t vynid = 0;
    json found = FindConnected(request, network, vynid);
    if (!IsResponseOK(found)) return found;
    const User user = Session::GetUser();
    // The user's own node is recognized by its public key: the locally stored channel key is
    // looked up among the network's members, under the lock because that list is shared.
    const NodeKeys keys = LocalData::GetNodeKeys(user.userId, network->networkId);
    std::string nodeId;
    {
        auto lock = Session::SessionLock();
        nodeId = GetNodeId(keys.channelPublicKey, network);
    }
    if (nodeId.empty()) return InitResponse("Can not find nodeId");

    // The node id is kept as text in the session but sent to the engine as a number.
    std::string statsRequest = json{{"nodeid", str2longlong(nodeId, 0)}}.dump();
    std::string buffer(kEngineAnswerBuffer, '\0');
    const int32_t status = GetEngineCommands().getNodeStats(statsRequest.data(), buffer.data(),
                                                            static_cast<uint64_t>(vynid));
    if (status != 0) {
        log_error("vynid = %lld, nodeId = %s", static_cast<long long>(vynid), nodeId);
        log_error("jsonArray ->");
        log_error(statsRequest);
        return InitResponse("Error to get_node_stats");
    }
    json data;
    json parsed = ParseAnswer(buffer, "get_node_stats", data);
    if (!IsResponseOK(parsed)) return parsed;
    json answer = InitResponseOK();
    answer["data"] = std::move(data);
    return answer;
}

}  // namespace zelvor
