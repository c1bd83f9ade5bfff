/*
 * Fetches the signed-in user's network list from the cloud or takes it from the session's cache,
 * then loads it into the session. HttpWorkerList::Request drives the work: it fills the body from
 * the session's user, trial-reads a fetched reply, saves it to the cache or falls back to the
 * cached one, replaces the session's networks and, for a list not taken from the cache, registers
 * members. That order matters, because an unreadable reply has to be refused before it can
 * overwrite the cache or the session. The daemon variant puts a marker field into its body, and a
 * request carrying that marker goes to a plain cloud worker.
 */
#include "v1/http_worker_list.h"

#include "local_data.h"
#include "log.h"
#include "session.h"
#include "v1/http_worker_register_member.h"
#include "v1/http_worker_status.h"

namespace zelvor {

namespace {

// The network records and rules of a list reply's "data": the object form carries
// "networkConf" (with "proxyConf" and "dnsConf" when the account has rules), the older form is
// the array of networks itself.
void SplitData(const json &data, json &networks, json &proxyRules, json &dnsRules) {
    // Both rule lists start as empty arrays, so a reply without rules hands the session [] instead
    // of null or whatever the caller's variables held.
    proxyRules = json::array();
    dnsRules = json::array();
    // checkResponse tells the two forms apart with this same test; change both together, or a
    // reply could be checked as one form and read as the other.
    if (data.is_object() && data.contains("networkConf")) {
        networks = data["networkConf"];
        if (data.contains("proxyConf")) proxyRules = data["proxyConf"];
        if (data.contains("dnsConf")) dnsRules = data["dnsConf"];
    } else {
        networks = data;
    }
}

// Reads every record of the reply the way the session will, without touching the session, so
// that a record of the wrong shape refuses the reply before anything is replaced.
json TryRead(const json &networks, const json &proxyRules, const json &dnsRules) {
    // nlohmann's type errors derive from json::exception, so a field of the wrong type ends up as
    // a message here. Exceptions of other kinds pass through to the caller.
    try {
        std::vector<std::shared_ptr<Network>> scratch;
        auto connected = Session::GetConnectedNetworksMap("");
        SessionData::GetNetworksFromResponse(scratch, networks, connected);
        // DNS rules are read as ProxyConfItem as well. The loop goes over pointers because a
        // braced list cannot hold references.
        for (const json *rules : {&proxyRules, &dnsRules})
            ForEachElement(*rules, [](const json &element) {
                ProxyConfItem item;
                from_json(element, item);
            });
    } catch (const json::exception &e) {
        return InitResponse(std::string("Bad response format: ") + e.what());
    }
    return InitResponseOK();
}

// Leaves its verdict in response and returns nothing, so the caller has to test response after
// each call.
void CheckMember(const json &member, json &response) {
    for (const char *key : {"userId", "nodeId", "ipv4", "ipv6", "ipv4Netmask"})
        CheckJsonFieldCannotEmpty(member, response, key);
    CheckJsonFieldMustInteger(member, response, "ipv6PrefixLen");
    CheckJsonFieldMustInteger(member, response, "port");
    CheckJsonFieldCannotEmpty(member, response, "channelPublicKey");
    if (!IsResponseOK(response) || !member.is_object()) return;
    auto domains = member.find("proxyDomains");
    // The field is optional: absent, null, [] and {} pass. nlohmann's empty() is false for strings
    // and numbers, so even "" is refused here.
    if (domains != member.end() && !domains->is_null() && !domains->empty() && !domains->is_array())
        response["message"] = "Field must be array: proxyDomains";
}

}  // namespace

// Position decides the meaning: {"user1", "isLoadingCache"} gives email "user1" and sets the flag,
// while {"isLoadingCache"} alone is taken as the e-mail. exParams keeps the whole list either way.
json HttpWorkerList::MakeClientRequest(const std::vector<std::string> &params) {
    json body = json::object();
    body["exParams"] = params;
    body["email"] = params.empty() ? std::string() : params[0];
    if (params.size() >= 2 && params[1] == "isLoadingCache") body["isLoadingCache"] = true;
    return body;
}

json HttpWorkerList::RequestVector(const std::vector<std::string> &params) {
    return Request(MakeClientRequest(params));
}

json HttpWorkerList::MakeNetworkListRequest(const std::string &userId,
                                            const std::vector<std::shared_ptr<Network>> &networks) {
    // The vector is copied so that the fallback can append without changing the caller's; the
    // Network objects behind the pointers stay shared.
    std::vector<std::shared_ptr<Network>> list = networks;
    if (list.empty()) {
        for (const LocalDataNetwork &stored : LocalData::GetUser(userId).networks) {
            // Just the four identifiers come from the key store. The version getters below
            // therefore report what a newly built Network holds.
            auto network = std::make_shared<Network>();
            network->networkId = stored.networkId;
            network->ownNode.nodeId = stored.nodeId;
            network->ownNode.memberId = stored.memberId;
            network->ownNode.accountId = stored.accountId;
            list.push_back(network);
        }
    }
    json entries = json::array();
    for (const auto &network : list) {
        // Null pointers are skipped here, after the emptiness test, so a list of nothing but nulls
        // gives an empty "networks" and does not fall back to the key store.
        if (!network) continue;
        entries.push_back(json{
            {"userId", userId},
            {"networkId", network->networkId},
            {"nodeId", network->ownNode.nodeId},
            {"memberId", network->ownNode.memberId},
            {"accountId", network->ownNode.accountId},
            {"memberConfVersion", network->GetPullMemberConfVersion()},
            {"forwardConfVersion", network->GetPullForwardConfVersion()},
            {"indexConfVersion", network->GetPullIndexConfVersion()},
            {"logOptionConfVersion", network->GetPullLogOptionConfVersion()},
            {"subnetConfVersion", network->GetPullSubnetConfVersion()},
            {"websocketConfVersion", network->GetPullWebsocketConfVersion()},
            {"proxyConfVersion", network->GetPullProxyConfVersion()},
            {"dnsConfVersion", network->GetPullDnsConfVersion()},
            {"mdsConfVersion", network->GetPullMdsConfVersion()},
            {"parameterConfVersion", network->GetPullParameterConfVersion()},
            {"commonParameterConfVersion", network->GetPullCommonParameterConfVersion()},
            {"networkParameterConfVersion", network->GetPullNetworkParameterConfVersion()},
            {"nodeParameterConfVersion", network->GetPullNodeParameterConfVersion()},
            {"ipFilterConfVersion", network->GetPullIpFilterConfVersion()},
            {"networkIpFilterConfVersion", network->GetPullNetworkIpFilterConfVersion()},
            {"nodeIpFilterConfVersion", network->GetPullNodeIpFilterConfVersion()},
        });
    }
    return json{{"userId", userId}, {"networks", entries}};
}

// The unnamed flag is ignored and the base check gets false. Failures are collected in a separate
// envelope, response, which leaves parsed as it came for the successful return.
json HttpWorkerList::checkResponse(const std::string &reply, bool) {
    json parsed = HttpWorker::checkResponse(reply, false);
    if (!IsResponseOK(parsed)) return parsed;
    json response = InitResponseOK();
    json data = GetJson(parsed, "data");
    json networks;
    if (data.is_object() && data.contains("networkConf")) {
        CheckJsonFieldMustArray(data, response, "networkConf");
        if (!IsResponseOK(response)) return response;
        networks = data["networkConf"];
    } else {
        CheckJsonFieldMustArray(parsed, response, "data");
        if (!IsResponseOK(response)) return response;
        networks = data;
    }
    // An empty list passes, since there is nothing to walk; a user without networks is a valid
    // answer.
    for (const json &network : networks) {
        CheckJsonFieldCannotEmpty(network, response, "networkId");
        CheckJsonFieldCannotEmpty(network, response, "networkName");
        CheckJsonArrayCannotEmpty(network, response, "indexConf");
        // Present and a list: its entries are walked below.
        CheckJsonFieldMustArray(network, response, "memberConf");
        // Must come before the loops: network is const, and nlohmann's const operator[] requires
        // the key to exist.
        if (!IsResponseOK(response)) return response;
        // A failure found in this loop is not returned at once; it stays in response until the
        // test after the first member, or the one after the member loop.
        for (const json &index : network["indexConf"]) {
            CheckJsonFieldCannotEmpty(index, response, "nodeId");
            CheckJsonFieldCannotEmpty(index, response, "ipv4");
            CheckJsonFieldCannotEmpty(index, response, "ipv6");
            CheckJsonFieldMustInteger(index, response, "port");
        }
        for (const json &member : network["memberConf"]) {
            CheckMember(member, response);
            if (!IsResponseOK(response)) return response;
            const int32_t http = GetInt(member, "httpProxyPort", 0);
            const int32_t socks = GetInt(member, "socksProxyPort", 0);
            // The two ports are set together or not at all, and an absent one counts as 0. So 0/0
            // and 8080/1080 pass, while 8080/0 compares false with true and is refused.
            if ((http == 0) != (socks == 0)) {
                response["message"] = "proxyPort and socksPort both should be 0 or not be 0";
                // Leaves the member loop alone; the test right after it returns the message.
                break;
            }
        }
        if (!IsResponseOK(response)) return response;
    }
    return parsed;
}

json HttpWorkerList::Request(const json &request) {
    const User user = Session::GetUser();
    const json listRequest = MakeNetworkListRequest(user.userId, {});
    // A request that is not an object becomes an empty one. The session's user and the key store
    // then overwrite any userId, accountId or networks the caller sent.
    json copy = request.is_object() ? request : json::object();
    copy["userId"] = listRequest["userId"];
    copy["accountId"] = user.accountId;
    copy["networks"] = listRequest["networks"];
    copy["forwardByCli"] = "placeholder";
    Session::SetLocalNodeIdIf(copy, "localNodeId");
    const bool loadingCache = GetBool(copy, "isLoadingCache", false);

    json reply;
    if (!loadingCache) {
        // The qualified call reaches the base class; a plain Request(copy) would call this method
        // again without end.
        reply = HttpWorker::Request(copy);
        // A list the session could not take in is a failed fetch, before it reaches the cache.
        if (IsResponseOK(reply)) {
            json networks, proxyRules, dnsRules;
            SplitData(GetJson(reply, "data"), networks, proxyRules, dnsRules);
            json readable = TryRead(networks, proxyRules, dnsRules);
            // Turning the reply into a failure sends it down the cache branch below, so the last
            // good list can still be used.
            if (!IsResponseOK(readable)) reply = readable;
        }
    }
    // Returned before the cache is considered, because a cached list would hide the expired
    // session from the caller.
    if (!GetStr(reply, "sessionTimeout", "").empty()) return reply;

    // A unit test that supplies its own "response" neither writes the cache nor reads it.
    const bool canned = IsUnitTest() && copy.contains("response");
    if (!canned) {
        // Three outcomes: a good fetch is stored, a failed fetch or a cache request is replaced by
        // the cached list, and without a cache the reply stays as it was, a failure or null.
        if (!loadingCache && IsResponseOK(reply)) {
            Session::SetListCache(reply, "");
        } else {
            json cache = Session::GetListCache("");
            if (cache.is_object()) {
                reply = cache;
                reply["usingCache"] = true;
            }
        }
    }
    // Asked for the cache while none is kept: a clear refusal rather than no answer at all.
    if (reply.is_null()) return InitResponse("No cached network list");
    if (!IsResponseOK(reply)) return reply;

    json networks, proxyRules, dnsRules;
    // Split again, since reply may by now be the cached list and not the one that was trial-read.
    SplitData(GetJson(reply, "data"), networks, proxyRules, dnsRules);
    Session::ResetNetworks(networks, proxyRules, dnsRules);
    Session::RefreshSuppressJsonLog("");

    // A list from the cache skips registration; usingCache was set above for that case.
    if (Session::IsLogin() && !GetBool(reply, "usingCache", false)) {
        HttpWorkerRegisterMember registration;
        json registered = registration.RequestVector({});
        // The cache and the session already hold the new list at this point, and a failed
        // registration does not roll them back.
        if (!IsResponseOK(registered)) return registered;
    }
    return reply;
}

json HttpWorkerListD::Request(const json &request) {
    if (!GetStr(request, "jsonRequestFromZelvord", "").empty()) {
        HttpWorkerList cloud;
        return cloud.Request(request);
    }
    // Without the marker the call bypasses HttpWorkerList::Request, so the session's networks and
    // the cache are not touched on this path.
    return HttpWorker::Request(request);
}

json HttpWorkerListD::Response(const json &request) {
    // The body is built afresh: the e-mail comes from the session's user whatever the caller sent,
    // and isLoadingCache and exParams are the two fields carried over.
    json body = json::object();
    body["email"] = Session::GetUser().email;
    body["jsonRequestFromZelvord"] = "YES";
    if (request.is_object()) {
        if (request.contains("isLoadingCache")) body["isLoadingCache"] = request["isLoadingCache"];
        if (request.contains("exParams")) body["exParams"] = request["exParams"];
    }
    json reply = HttpWorker::Response(body);
    if (IsResponseOK(reply)) HttpWorkerStatusD::MarkConnectedNetworks(reply);
    return reply;
}

}  // namespace zelvor
