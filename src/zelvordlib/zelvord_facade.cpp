/*
 * Turns plain arguments into the positional list, JSON body or typed call that each request class
 * takes, and hands back its answer. Where an operation has both a json and a text form, the text
 * form only serializes the other, so a change of behaviour belongs in the json form. Logout and
 * reconnect chain several requests and stop at the first one that fails, so their order matters.
 * At the end, an adapter offers three of these functions through the CloudCalls interface, so that
 * a holder of that interface reaches the same code as a direct caller.
 */
#include "zelvord_facade.h"

#include "log.h"
#include "session.h"
#include "v1/http_worker_codes.h"
#include "v1/http_worker_connect.h"
#include "v1/http_worker_disconnect.h"
#include "v1/http_worker_dumps.h"
#include "v1/http_worker_get_tun_conf.h"
#include "v1/http_worker_heartbeats.h"
#include "v1/http_worker_hot_update.h"
#include "v1/http_worker_list.h"
#include "v1/http_worker_login.h"
#include "v1/http_worker_logout.h"
#include "v1/http_worker_packet_trace.h"
#include "v1/http_worker_save_node_map.h"
#include "v1/http_worker_status.h"
#include "v1/http_worker_switch.h"

namespace zelvor {

namespace {

// The "list" way: the registered worker of the class's path builds the request from the list.
template <typename Worker>
json ByList(const std::vector<std::string> &params) {
    // Values are told apart by position alone, so a caller that has no value for a middle place
    // must still fill it with an empty string to keep the later ones where they belong.
    Worker worker;
    return worker.RequestVectorEx(params);
}

// A JSON-body request through a worker object of the class.
template <typename Worker>
json ByBody(const json &body) {
    Worker worker;
    return worker.Request(body);
}

}  // namespace

std::string GetZelvorVersion() {
    // The text comes out as "v0.0.1-165(Debug)". The suffix is part of the literal and does not
    // follow the build type.
    return "v0.0.1-" + std::to_string(165) + "(Debug)";
}

json LoginJson(const std::string &email, const std::string &password) {
    HttpWorkerLogin worker;
    return worker.Request(email, password);
}

std::string Login(const std::string &email, const std::string &password) {
    return JsonObj2Str(LoginJson(email, password));
}

json LoginJsonD(const std::string &email, const std::string &password, const std::string &flag) {
    HttpWorkerLoginD worker;
    return worker.Request(email, password, flag);
}

std::string LoginD(const std::string &email, const std::string &password) {
    return JsonObj2Str(LoginJsonD(email, password, ""));
}

json AddUserD(const std::string &email, const std::string &password) {
    // An empty email is answered here, before a worker is made. The password is not checked and
    // goes on as given. From here on, adding a user is the same request as LoginD.
    if (email.empty()) return InitResponse("Email required");
    return LoginJsonD(email, password, "");
}

json LoginByAccessKeyId(const std::string &accessKeyId) {
    return ByBody<HttpWorkerLoginByAccessKeyIdD>(json{{"accessKeyId", accessKeyId}});
}

json LogoutJson(const std::string &email) {
    HttpWorkerLogout worker;
    return worker.Request(email);
}

std::string Logout(const std::string &email) {
    return JsonObj2Str(LogoutJson(email));
}

// Logs out the current user and moves on to another one if the daemon knows one. The list is
// fetched first because the successor is chosen from the state before the logout. With users a, b
// and c and a as current, next becomes b, a is logged out, and then the switch to b is asked for.
json LogoutJsonD() {
    json users = ListUserD();
    if (!IsResponseOK(users)) return users;
    json list = GetJson(users, "users");
    // With fewer than two users there is nobody to switch to, so a plain logout is the whole job.
    // A "users" value that is not an array is treated the same way.
    if (!list.is_array() || list.size() < 2) return ByList<HttpWorkerLogoutD>({});
    std::string current = GetStr(users, "currentEmail", "");
    std::string next;
    // The first entry in list order whose email differs from the current one wins.
    for (const auto &user : list) {
        std::string email = GetStr(user, "email", "");
        if (email != current) {
            next = email;
            break;
        }
    }
    json logout = ByList<HttpWorkerLogoutD>({});
    // A failed logout ends the sequence, so no switch is tried while the current user may still be
    // logged in.
    if (!IsResponseOK(logout)) return logout;
    json switched = SwitchUserD(next);
    // Only a switch that went through is reported as one.
    if (IsResponseOK(switched)) switched["IsSwitchUserOK"] = true;
    // The caller gets the answer of the switch, not of the logout. If the switch fails, that
    // failure is returned although the logout has already gone through.
    return switched;
}

std::string LogoutD() {
    return JsonObj2Str(LogoutJsonD());
}

json ListJson(const std::string &email) {
    return ByList<HttpWorkerList>({email});
}

std::string List(const std::string &email) {
    return JsonObj2Str(ListJson(email));
}

json ListJsonD(const std::vector<std::string> &params) {
    return ByList<HttpWorkerListD>(params);
}

std::string ListD() {
    return JsonObj2Str(ListJsonD({}));
}

json ListJsonDCache(const std::string &flag) {
    // Just these three spellings ask for the cached list; "1" or "yes" gives the plain one. The
    // marker belongs in the second position, hence the empty first element.
    if (flag == "true" || flag == "True" || flag == "TRUE")
        return ListJsonD({"", "isLoadingCache"});
    return ListJsonD({});
}

json ConnectJsonD(const std::string &networkKey) {
    return ByList<HttpWorkerConnectD>({networkKey});
}

std::string ConnectD(const std::string &networkKey) {
    return JsonObj2Str(ConnectJsonD(networkKey));
}

json ConnectNoLoginJsonD(const std::string &connectJson, const std::string &userId,
                         const std::string &accountId, const std::string &token) {
    // The whole text is the network unless a wrapper object is found. Given {"networkJson": N,
    // "proxyConf": P}, network becomes the text of N and proxyDns the entire input. An object with
    // neither key goes out unchanged with proxyDns empty. Text that does not parse is logged and
    // still sent as it came.
    std::string network = connectJson;
    std::string proxyDns;
    json parsed = ParseJson(connectJson);
    if (parsed.is_discarded()) {
        log_error("Parse error when parsing networkJson");
    } else if (parsed.is_object()) {
        if (parsed.contains("proxyConf")) proxyDns = connectJson;
        // The list carries strings only, so the nested value is serialized back to text.
        if (parsed.contains("networkJson")) network = parsed["networkJson"].dump();
    }
    return ByList<HttpWorkerConnectNologinD>({network, userId, accountId, token, proxyDns});
}

std::string ConnectNoLoginD(const std::string &connectJson, const std::string &userId,
                            const std::string &accountId, const std::string &token) {
    return JsonObj2Str(ConnectNoLoginJsonD(connectJson, userId, accountId, token));
}

json DisconnectJsonD(const std::string &networkKey) {
    return ByBody<HttpWorkerDisconnectD>(json{{"networkKey", networkKey}});
}

std::string DisconnectD(const std::string &networkKey) {
    return JsonObj2Str(DisconnectJsonD(networkKey));
}

json ReconnectJsonD(const std::string &networkKey) {
    // The extra field marks this disconnect as the first half of a reconnect, which sets its body
    // apart from the one DisconnectJsonD sends.
    json disconnected = ByBody<HttpWorkerDisconnectD>(
        json{{"networkKey", networkKey}, {"isReconnecting", "isReconnecting"}});
    // Connecting is tried only after a successful disconnect. If the connect then fails, nothing
    // here undoes the disconnect.
    if (!IsResponseOK(disconnected)) return disconnected;
    return ConnectJsonD(networkKey);
}

json DisconnectNoLoginJsonD(int vynid, const std::string &userId) {
    HttpWorkerDisconnectNoLoginD worker;
    return worker.Request(std::string("placeholder"), std::to_string(vynid), userId);
}

std::string DisconnectNoLoginD(int vynid, const std::string &userId) {
    return JsonObj2Str(DisconnectNoLoginJsonD(vynid, userId));
}

json IsConnectedJsonD(const std::string &networkId, const std::string &vynid,
                      const std::string &userId) {
    HttpWorkerIsConnectedNologinD worker;
    return worker.Request(networkId, vynid, userId);
}

std::string IsConnectedD(const std::string &networkId, const std::string &vynid,
                         const std::string &userId) {
    return JsonObj2Str(IsConnectedJsonD(networkId, vynid, userId));
}

json IsConnectedJsonD(const std::string &networkId, const std::string &userId) {
    // The empty middle element holds the vynid's place, so that userId stays third.
    return ByList<HttpWorkerIsConnectedNologinD>({networkId, "", userId});
}

std::string IsConnectedD(const std::string &networkId, const std::string &userId) {
    return JsonObj2Str(IsConnectedJsonD(networkId, userId));
}

json IsConnectedJsonD(int vynid, const std::string &userId) {
    // The type of the first argument picks this overload. A vynid of 3 gives the list "", "3",
    // userId, with the network id left empty.
    return ByList<HttpWorkerIsConnectedNologinD>({"", std::to_string(vynid), userId});
}

std::string IsConnectedD(int vynid, const std::string &userId) {
    return JsonObj2Str(IsConnectedJsonD(vynid, userId));
}

std::string StatusD() {
    HttpWorkerStatusD worker;
    return JsonObj2Str(worker.Request(std::string()));
}

json GetConnectedData(const std::string &userId) {
    return Session::GetConnectedData(userId);
}

json ListConnectedJsonD(const std::string &userId) {
    HttpWorkerListConnectedD worker;
    return worker.Request(userId);
}

json GetProxyConfD() {
    HttpWorkerProxyConfD worker;
    return worker.Request(std::string());
}

json GetDnsConfD() {
    HttpWorkerDnsConfD worker;
    return worker.Request(std::string());
}

json DumpNetworkD(const std::string &networkId, const std::string &parameterConf) {
    return ByList<HttpWorkerDumpNetworkD>({networkId, parameterConf});
}

json DumpNodeD(const std::string &nodeId) {
    return ByList<HttpWorkerDumpNodeD>({nodeId});
}

json DumpNative(const std::string &networkKey, const std::string &parameterConf) {
    json answer = ByBody<HttpWorkerGetTunConfD>(json{
        {"networkKey", networkKey}, {"parameterConf", parameterConf}, {"dumpNativeByCli", "YES"}});
    // maskJson changes the answer in place, so it has to run before the return. A failed answer is
    // passed on unmasked.
    if (IsResponseOK(answer)) maskJson(answer);
    return answer;
}

json GetNodeStatsD(const std::string &networkKey) {
    return ByList<HttpWorkerGetNodeStatsD>({networkKey});
}

json TracePacket(const std::string &networkKey, const std::string &nodeId, const std::string &ipv4,
                 const std::string &ipv6) {
    return ByList<HttpWorkerPacketTraceD>({networkKey, nodeId, ipv4, ipv6});
}

json GetLoginUserD() {
    return ByList<HttpWorkerGetLoginUserD>({});
}

json SwitchAccountD(const std::string &accountKey) {
    return ByBody<HttpWorkerSwitchAccountD>(json{{"switchToAccountKey", accountKey}});
}

json ListUserD() {
    return ByList<HttpWorkerUserListD>({""});
}

json SwitchUserD(const std::string &emailKey) {
    return ByList<HttpWorkerUserSwitchCheckD>({emailKey});
}

json CheckEmailCodeD(const std::string &code) {
    return ByList<HttpWorkerEmailCheckD>({code});
}

json CheckSmsCodeD(const std::string &code) {
    return ByList<HttpWorkerSmsCheckD>({code});
}

json CheckAppCodeD(const std::string &code) {
    return ByList<HttpWorkerAppCheckD>({code});
}

json SendEmailD() {
    return ByList<HttpWorkerEmailSendD>({""});
}

json SendSmsD() {
    return ByList<HttpWorkerSmsSendD>({""});
}

// Passes on an answer only when its message is exactly one of the two texts compared below. Any
// other answer, a failed request included, is replaced by "Not App auth required", so its own
// message is lost to the caller. Rewording either message in the worker would therefore change the
// result here.
json SendAuthCodeD() {
    json answer = ByBody<HttpWorkerAuthSendD>(json::object());
    std::string message = GetStr(answer, "message", "");
    if (message == "Login required" || message == "App auth required") return answer;
    return InitResponse("Not App auth required");
}

json GetConfPath() {
    return ByList<HttpWorkerGetConfPathD>({});
}

json GetTunnelJson() {
    return ByList<HttpWorkerGetTunnelJsonD>({});
}

std::vector<std::string> IsNetworkVersionExpired(const std::string &, const json &) {
    return {};
}

json SyncConnectedNetworks(const std::string &userId,
                           const std::vector<std::shared_ptr<Network>> &networks,
                           const std::vector<std::string> &exParams) {
    HttpWorkerHotUpdate worker;
    return worker.Request(userId, networks, exParams);
}

json SaveNodeMap(const std::string &userId, const std::string &networkKey) {
    HttpWorkerSaveNodeMap worker;
    return worker.Request(json{{"userId", userId}, {"networkKey", networkKey}});
}

json SendHeartbeats(const std::vector<UserCredentials> &known) {
    return HttpWorkerHeartbeats::SendHeartbeats(known);
}

namespace {

// The background checker's cloud calls: the facade's own.
class WorkerCloudCalls final : public CloudCalls {
  public:
    // Converts the interface's json parameter into the string list that the facade function takes.
    // Elements that are not strings are dropped and the rest close up: ["a", 1, "b"] becomes "a",
    // "b". A value that is not an array gives an empty list.
    json SyncConnectedNetworks(const std::string &userId,
                               const std::vector<std::shared_ptr<Network>> &networks,
                               const json &exParams) override {
        std::vector<std::string> texts;
        if (exParams.is_array())
            for (const auto &element : exParams)
                if (element.is_string()) texts.push_back(element.get<std::string>());
        // The namespace qualifier is needed. Without it the name would find this member first, and
        // as the string list converts to json, the method would call itself without end. The two
        // methods below need theirs for the same reason.
        return zelvor::SyncConnectedNetworks(userId, networks, texts);
    }
    json SaveNodeMap(const std::string &userId, const std::string &networkKey) override {
        return zelvor::SaveNodeMap(userId, networkKey);
    }
    void SendHeartbeats(const std::vector<UserCredentials> &known) override {
        // A failed heartbeat changes nothing here; the next round tries again.
        zelvor::SendHeartbeats(known);
    }
};

}  // namespace

std::shared_ptr<CloudCalls> MakeWorkerCloudCalls() {
    // Each call makes a new object. The class has no fields, so separate instances behave alike
    // and callers need not share one.
    return std::make_shared<WorkerCloudCalls>();
}

}  // namespace zelvor
