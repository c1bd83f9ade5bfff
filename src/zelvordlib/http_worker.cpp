// The worker base: URLs, headers, the sign-in gate, the TLS clients and the request path.
#include "http_worker.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "api_session.h"
#include "log.h"
#include "misc_util.h"
#include "ssl_data.h"

namespace zelvor {

namespace {

// The trailing space is part of the prefix: MakeHeaders puts it before the token, and Request cuts
// the same length off to get the token back.
constexpr const char *kBearer = "Bearer ";

// Falls back to `def` when the variable is unset, empty, not a whole decimal number or outside 0
// to 65535: "8080" gives 8080, while "8080x", "-1" and "70000" give the default. Zero is accepted.
int EnvInt(const char *name, int def) {
    const char *value = std::getenv(name);
    if (!value || !*value) return def;
    char *end = nullptr;
    long n = std::strtol(value, &end, 10);
    if (*end != '\0' || n < 0 || n > 65535) return def;
    return static_cast<int>(n);
}

// A variable that is set but empty counts as unset.
std::string EnvText(const char *name, const std::string &def) {
    const char *value = std::getenv(name);
    return value && *value ? value : def;
}

// Guards the five settings below. The flags, not the values, say whether an override exists, so a
// port set to 0 still wins over the environment.
std::mutex settingsMutex_;
bool localPortSet_ = false;
int localPort_ = 0;
bool cloudSet_ = false;
std::string cloudHost_;
int cloudPort_ = 0;

// Written by the registry set-up (and by the server when it took any free port), read by every
// request; a lock keeps the text and the port whole.
std::mutex endpointMutex_;
std::string zelvordIp_;
int zelvordPort_ = 0;
// Paired by index with serverPorts_; SetServerIpPort replaces both under one lock.
std::vector<std::string> serverIps_;
std::vector<int> serverPorts_;

// No lock guards these two registries, so they have to be filled before other threads start
// looking workers up.
WorkerMap workersZelvord_;
WorkerMap workersServers_;

// The one client of the local API, made from the TLS material loaded when it was made, and made
// again once other material is loaded (a client process may start before the material exists).
// Requests in flight keep the client they took.
std::mutex zelvordClientMutex_;
std::shared_ptr<const SslData> zelvordClientMaterial_;  // guarded by zelvordClientMutex_
std::shared_ptr<httplib::SSLClient> zelvordClient_;     // guarded by zelvordClientMutex_

// The cloud client maker is built once, from the address known at the first cloud request. A later
// SetServerIpPort does not change it.
std::once_flag serverClientOnce_;
std::shared_ptr<SslClientMaker> clientMakerServer_;

// Replaces every occurrence of `pattern`, resuming after each inserted text.
std::string ReplaceAll(std::string text, const std::string &pattern,
                       const std::string &replacement) {
    // Moving past the inserted text keeps the loop finite when the replacement contains the
    // pattern, as with "userId" replaced by "userId7". The pattern must not be empty, since an
    // empty one matches at every position.
    size_t pos = 0;
    while ((pos = text.find(pattern, pos)) != std::string::npos) {
        text.replace(pos, pattern.size(), replacement);
        pos += replacement.size();
    }
    return text;
}

// Whether a local request may be sent once more, on a new connection, after `error`: only a
// query that changes nothing in the daemon (its worker says so), and only when the daemon ended
// the connection before the request went out (the handshake cut, or the socket found closed
// before the first write). A daemon on a loaded machine may have ended it for being late; a
// request that changes something is never sent twice, and a read that timed out is not waited
// for again.
bool SendLocalQueryAgain(bool onlyReads, httplib::Error error) {
    return onlyReads && (error == httplib::Error::Write || error == httplib::Error::SSLConnection);
}

}  // namespace

// The transport failures, named as callers of the local API read them.
std::string TransportErrorText(httplib::Error error) {
    switch (error) {
        case httplib::Error::Success:
            return "Success (no error)";
        case httplib::Error::Connection:
            return "Could not establish connection";
        case httplib::Error::BindIPAddress:
            return "Failed to bind IP address";
        case httplib::Error::Read:
            return "Failed to read connection";
        case httplib::Error::Write:
            return "Failed to write connection";
        case httplib::Error::ExceedRedirectCount:
            return "Maximum redirect count exceeded";
        case httplib::Error::Canceled:
            return "Connection handling canceled";
        case httplib::Error::SSLConnection:
            return "SSL connection failed";
        case httplib::Error::SSLLoadingCerts:
            return "SSL certificate loading failed";
        case httplib::Error::SSLServerVerification:
            return "SSL server verification failed";
        case httplib::Error::UnsupportedMultipartBoundaryChars:
            return "Unsupported HTTP multipart boundary characters";
        case httplib::Error::Compression:
            return "Compression failed";
        case httplib::Error::ConnectionTimeout:
            return "Connection timed out";
        default:
            return "Unknown";
    }
}

// A port from SetLocalPort comes first, then the environment, then the default. The environment is
// read anew on each call until a port is set.
int ApiEndpoints::LocalPort() {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    return localPortSet_ ? localPort_ : EnvInt("ZELVORD_PORT", kDefaultLocalPort);
}

void ApiEndpoints::SetLocalPort(int port) {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    localPortSet_ = true;
    localPort_ = port;
}

std::string ApiEndpoints::CloudHost() {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    return cloudSet_ ? cloudHost_ : EnvText("ZELVOR_CLOUD_HOST", kDefaultCloudHost);
}

int ApiEndpoints::CloudPort() {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    return cloudSet_ ? cloudPort_ : EnvInt("ZELVOR_CLOUD_PORT", kDefaultCloudPort);
}

// One flag covers host and port, so setting them here makes CloudHost and CloudPort both ignore
// the environment.
void ApiEndpoints::SetCloud(const std::string &host, int port) {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    cloudSet_ = true;
    cloudHost_ = host;
    cloudPort_ = port;
}

HttpWorker::HttpWorker(const std::string &url, bool zelvordWorker, const std::string &version)
    : zelvordWorker_(zelvordWorker), url_(url), version_(version) {}

HttpWorker::~HttpWorker() = default;

std::string HttpWorker::WrapUrl() {
    return url_;
}

// With version "v1", user id "42" and "/user/userId/info" the result is "/v1/user/42/info". The
// placeholders are bare words without delimiters, so a path piece such as "userIds" would be
// changed as well.
std::string HttpWorker::GetUrlReal(const json &request) {
    std::string url = ReplaceAll(WrapUrl(), "userId", GetUserId(request));
    url = ReplaceAll(url, "accountId", GetAccountId(request));
    return "/" + version_ + url;
}

std::string HttpWorker::Response(const std::map<std::string, std::string> &) {
    return "";
}

// The default answer of a local worker is to pass the request on to its cloud counterpart. The
// mark added by WrapRequestForwardByCli is what makes Request treat it as a cloud call. A worker
// of the cloud side has nothing to answer and returns null.
json HttpWorker::Response(const json &request) {
    if (!zelvordWorker_) return nullptr;
    json forwarded = WrapRequestForwardByCli(request);
    WorkerPtr cloud = GetWorker(false);
    if (!cloud) return InitResponse("No worker in workersServers_ which url = " + url_);
    return cloud->Request(forwarded);
}

std::string HttpWorker::CheckBeforePostRequest(const std::map<std::string, std::string> &,
                                               const json &) {
    return "";
}

// Turns reply text into either the parsed reply or a failure envelope. Text that is not JSON is
// quoted in the failure message; `logBadReply` decides only whether it is also logged.
json HttpWorker::checkResponse(const std::string &reply, bool logBadReply) {
    json parsed = ParseJson(reply);
    if (parsed.is_discarded()) {
        if (logBadReply) {
            log_error("Bad response format ->");
            log_error(reply);
        }
        return InitResponse("Bad response format: " + reply);
    }
    // Starts as OK and is handed to each check below; if it is no longer OK afterwards it is
    // returned in place of the reply.
    json response = InitResponseOK();
    CheckJsonNoField(parsed, response, "succeeded");
    CheckJsonNoField(parsed, response, "code");
    CheckJsonNoField(parsed, response, "message");
    CheckJsonFieldCannotEmpty(parsed, response, "message");
    if (!IsResponseOK(response)) return response;
    // A reply that passes goes back whole, with whatever fields it has beyond the checked ones.
    return parsed;
}

// Ignores the parameters and sends a null request.
json HttpWorker::RequestVector(const std::vector<std::string> &) {
    return Request(json(nullptr));
}

// This and the two getters below ignore the request and read the current session.
std::string HttpWorker::GetAccountId(const json &) {
    return api_session::GetUser().accountId;
}

std::string HttpWorker::GetUserId(const json &) {
    return api_session::GetUser().userId;
}

std::string HttpWorker::GetUserToken(const json &) {
    return api_session::GetUser().token;
}

// Null means nothing stands in the way. Cloud-side workers and those that need no login skip the
// check.
json HttpWorker::CheckMfaRequired() {
    if (zelvordWorker_ && loginRequired_) return CheckMfaRequiredAnyway();
    return nullptr;
}

void HttpWorker::SetServer(std::shared_ptr<httplib::Server> server) {
    std::lock_guard<std::mutex> guard(serverMutex_);
    httpServer_ = std::move(server);
}

// Hands out a shared copy, so the server stays alive for the caller even if SetServer replaces it
// meanwhile.
std::shared_ptr<httplib::Server> HttpWorker::GetServer() const {
    std::lock_guard<std::mutex> guard(serverMutex_);
    return httpServer_;
}

// In unit tests the plain URL is used, without the version or the ids filled in.
std::string HttpWorker::GetUrlRequest(const json &request) {
    return IsUsingRealApi() ? GetUrlReal(request) : GetUrl();
}

// Without a token there is no Authorization header at all, which Request later reads as an empty
// token. The remaining headers depend on the side: a local call carries a marker, a cloud call the
// client type and device id.
httplib::Headers HttpWorker::MakeHeaders(const json &request) {
    httplib::Headers headers;
    headers.emplace("accept", "*/*");
    headers.emplace("Content-Type", "application/json");
    std::string token = GetUserToken(request);
    if (!token.empty()) headers.emplace("Authorization", kBearer + token);
    if (zelvordWorker_) {
        headers.emplace("IS_ZELVORD_WORKER", "placeholders");
    } else {
        headers.emplace("X-Client-Type", "CLI");
        headers.emplace("X-Device-Id", api_session::GetSysInfo()->GetDeviceId());
    }
    return headers;
}

std::shared_ptr<httplib::SSLClient> HttpWorker::GetClient() {
    if (zelvordWorker_) {
        std::shared_ptr<const SslData> material = GetSslData();
        std::lock_guard<std::mutex> guard(zelvordClientMutex_);
        // Compares pointers, not contents: a newly loaded SslData object causes a new client.
        // Address and port are read only when a client is made, so they have to be set before the
        // first request.
        if (!zelvordClient_ || material != zelvordClientMaterial_) {
            zelvordClient_ =
                SslClientMaker(GetZelvordIp(), GetZelvordPort(), true, material).GetClient();
            // A request's headers and body leave in separate writes; without this the second
            // waits for the daemon's delayed acknowledgement.
            zelvordClient_->set_tcp_nodelay(true);
            // Moved only now, because the maker above still needed it. Remembering it stops the
            // next call from building the client again.
            zelvordClientMaterial_ = std::move(material);
        }
        return zelvordClient_;
    }
    // Threads that arrive together wait here until the maker exists. GetServerIp ends the process
    // when no cloud address was set.
    std::call_once(serverClientOnce_, [] {
        clientMakerServer_ =
            std::make_shared<SslClientMaker>(GetServerIp(), GetServerPort(), false);
    });
    return clientMakerServer_->GetClient();
}

json HttpWorker::WrapRequestForwardByCli(const json &request) const {
    // A request that is no object, such as null, becomes an empty object, because a string key
    // cannot be set on an array or a plain value.
    json copy = request.is_object() ? request : json::object();
    copy["forwardByCli"] = "placeholder";
    return copy;
}

// Returns null to let the request through, otherwise the refusal to send back. Login is tested
// before the second factor, so a logged-out user is told to log in first.
json HttpWorker::CheckLoginRequired() {
    if (zelvordWorker_ && loginRequired_ && api_session::IsLogout())
        return InitResponse("Login required");
    json mfa = CheckMfaRequired();
    return mfa.is_null() ? json(nullptr) : mfa;
}

// Reports one pending factor at a time, in the order email, SMS, app: with email and app both
// pending the answer is "Email auth required". The flags come from one copy of the user, so they
// belong together.
json HttpWorker::CheckMfaRequiredAnyway() {
    User user = api_session::GetUser();
    json response;
    if (user.emailAuthRequired)
        response = InitResponse("Email auth required");
    else if (user.smsAuthRequired)
        response = InitResponse("Sms auth required");
    else if (user.appAuthRequired)
        response = InitResponse("App auth required");
    else
        return nullptr;
    response["isNoErrorLog"] = "YES";
    return response;
}

// This form answers in text, so a refusal has to be sealed and serialized here. The JSON form
// below returns it as an object.
std::string HttpWorker::ResponseEntry(const std::map<std::string, std::string> &params) {
    json gate = CheckLoginRequired();
    if (!gate.is_null()) {
        SealEnvelope(gate);
        return JsonObj2Str(gate);
    }
    return Response(params);
}

json HttpWorker::ResponseEntry(const json &request) {
    json gate = CheckLoginRequired();
    if (!gate.is_null()) return gate;
    return Response(request);
}

// Looks for an exact match of `path` in the chosen registry. The result is null when nothing
// matches, so callers have to test it. Both registries being empty is logged apart, as a sign that
// they were never set up.
WorkerPtr HttpWorker::GetWorker(bool local, const std::string &path) {
    if (workersZelvord_.empty() && workersServers_.empty()) {
        log_error("Empty worker");
        return nullptr;
    }
    const WorkerMap &registry = local ? workersZelvord_ : workersServers_;
    auto it = registry.find(path);
    if (it == registry.end()) {
        if (local)
            log_error("No worker in workersZelvord_ which url = %s", path);
        else
            log_error("No worker in workersServers_ which url = %s", path);
        return nullptr;
    }
    return it->second;
}

json HttpWorker::RequestVectorEx(const std::vector<std::string> &params) {
    return RequestVectorInner(params);
}

// The parameters go to the worker that GetWorker finds in the registry, not to this object.
json HttpWorker::RequestVectorInner(const std::vector<std::string> &params) {
    WorkerPtr worker = GetWorker();
    if (!worker)
        return InitResponse(std::string(zelvordWorker_ ? "No worker in workersZelvord_"
                                                       : "No worker in workersServers_") +
                            " which url = " + url_);
    return worker->RequestVector(params);
}

// Lets a unit test supply the reply in the request's "response" field. It passes through
// checkResponse like a real one, and null tells Request to carry on with the network.
json HttpWorker::ReturnStaticResponse(const json &request) {
    if (!IsUnitTest()) return nullptr;
    std::string canned = GetStr(request, "response", "");
    if (canned.empty()) return nullptr;
    return checkResponse(canned, false);
}

// Builds headers and body, posts them through the client of this worker's side and turns the
// outcome into an envelope. Transport failures come back as an "Error: " response, not as an
// exception.
json HttpWorker::Request(const json &request) {
    json canned = ReturnStaticResponse(request);
    if (!canned.is_null()) return canned;

    // Changes go to the copy; `request` itself is read again below for "debugMessage".
    json copy = request;
    const bool cloud = !GetStr(copy, "forwardByCli", "").empty();
    // Forwarded requests are logged whatever the option says; it can silence only the others.
    const bool logging = cloud || !api_session::GetZelvordLogOptions().noConsoleLogForCli;
    // Has to come before the token field is removed below, since MakeHeaders passes the copy on to
    // GetUserToken.
    httplib::Headers headers = MakeHeaders(copy);
    // The token this request carries: a refusal ends the session of whoever holds it, never
    // the current user's for a request made under another user's token.
    auto bearer = headers.find("Authorization");
    // "Bearer abc" gives "abc".
    const std::string token =
        bearer == headers.end() ? std::string() : bearer->second.substr(std::strlen(kBearer));
    // Removed before the body is built, so a forwarded request has this field neither in its body
    // nor in the logged text.
    if (cloud) RemoveJsonKey(copy, "token");
    const std::string body = copy.dump();
    const std::string url = cloud ? GetUrlRequest(copy) : GetUrl();
    if (logging) {
        log_debug("Post url = %s", url);
        log_debug(body);
    }

    // A worker whose side has no endpoint yet (registries never set up) cannot send.
    if ((zelvordWorker_ ? GetZelvordIp() : std::string("x")).empty())
        return InitResponse("Error: " + TransportErrorText(httplib::Error::Connection));

    // Tested before GetClient, so a cancelled request neither builds a client nor opens a
    // connection.
    if (!zelvordWorker_ && CloudRequestsCancelled())
        return InitResponse("Error: " + TransportErrorText(httplib::Error::Canceled));
    std::shared_ptr<httplib::SSLClient> client = GetClient();
    httplib::Result result = client->Post(url.c_str(), headers, body, "application/json");
    // One more try at most; if it fails too, its own error is the one reported.
    if (!result && zelvordWorker_ && SendLocalQueryAgain(onlyReads_, result.error()))
        result = client->Post(url.c_str(), headers, body, "application/json");
    if (!result) return InitResponse("Error: " + TransportErrorText(result.error()));

    // A separate copy, because the hook below may replace it while the error log still prints the
    // body that really arrived.
    std::string reply = result->body;
    if (logging) {
        log_debug("response =");
        log_debug(reply);
    }
    // The debug hook replaces a reply only while testing: in production a caller could
    // otherwise make the daemon report whatever it likes as the cloud's answer.
    if (IsUnitTest() && request.is_object() && request.contains("debugMessage"))
        reply = GetStr(request, "debugMessage", "");

    json response = checkResponse(reply, false);
    // An HTTP refusal gets the same mark a reply may carry in its own body, so the one test
    // further down handles both.
    if (result->status == 401 || result->status == 403) response["sessionTimeout"] = "placeholder";
    if (!IsResponseOK(response) && logging) {
        log_error("Post url = %s", url);
        log_error(body);
        log_error("jsonResponse = ");
        log_error(JsonObj2Str(response));
        log_error("response body = ");
        log_error(result->body);
    }
    // Passes the token that was sent, which may differ from the current one if the user signed in
    // again while the request was under way.
    if (!GetStr(response, "sessionTimeout", "").empty()) api_session::ResetSession(token);
    return response;
}

void HttpWorker::SetZelvordIp(const std::string &ip) {
    std::lock_guard<std::mutex> guard(endpointMutex_);
    zelvordIp_ = ip;
}

void HttpWorker::SetZelvordPort(int port) {
    std::lock_guard<std::mutex> guard(endpointMutex_);
    zelvordPort_ = port;
}

// Empty until SetZelvordIp is called, which Request takes as having no endpoint.
std::string HttpWorker::GetZelvordIp() {
    std::lock_guard<std::mutex> guard(endpointMutex_);
    return zelvordIp_;
}

int HttpWorker::GetZelvordPort() {
    std::lock_guard<std::mutex> guard(endpointMutex_);
    return zelvordPort_;
}

// Bad input ends the process, with code 1 for an empty list and 2 for lists of different lengths.
// Entries belong together by index, so both lists are swapped under one lock.
void HttpWorker::SetServerIpPort(const std::vector<std::string> &ips,
                                 const std::vector<int> &ports) {
    if (ips.empty()) {
        log_error("Server ipv4 is empty");
        std::exit(1);
    }
    if (ips.size() != ports.size()) {
        log_error("Server ipv4 and port are not the same count");
        std::exit(2);
    }
    std::lock_guard<std::mutex> guard(endpointMutex_);
    serverIps_ = ips;
    serverPorts_ = ports;
}

// Uses the first address only. Having none ends the process with code 4, whereas GetServerPort
// answers 0 in that case.
std::string HttpWorker::GetServerIp() {
    std::lock_guard<std::mutex> guard(endpointMutex_);
    if (serverIps_.empty()) {
        log_error("No Server IP");
        std::exit(4);
    }
    return serverIps_.front();
}

int HttpWorker::GetServerPort() {
    std::lock_guard<std::mutex> guard(endpointMutex_);
    return serverPorts_.empty() ? 0 : serverPorts_.front();
}

// Replaces the whole registry; workers set earlier are dropped, not merged.
void HttpWorker::SetWorkersServers(const WorkerMap &workers) {
    workersServers_ = workers;
}

void HttpWorker::SetZelvordServers(const WorkerMap &workers) {
    workersZelvord_ = workers;
}

// One filled registry is enough to make this false, the same test GetWorker makes before its
// lookup.
bool HttpWorker::RegistriesEmpty() {
    return workersZelvord_.empty() && workersServers_.empty();
}

void HttpWorker::SetUnitTest(bool on) {
    setUnitTest(on);
}

bool HttpWorker::IsUnitTest() {
    return isUnitTest();
}

bool HttpWorker::IsUsingRealApi() {
    return !isUnitTest();
}

}  // namespace zelvor
