// The base of every API worker. One worker object stands for one URL path of one side: a local
// worker is answered by the daemon's local API and called by the library's client side; a cloud
// worker is a client of the service's cloud API. Every class carries both halves: the client
// side (Request, RequestVector) builds and posts a request, the daemon side (Response behind the
// sign-in gate of ResponseEntry) answers one that reached the local API server.
//
// Registered workers are shared by every thread of the process and hold no per-request state;
// call parameters go into worker objects that the caller makes for one call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "json_util.h"

namespace zelvor {

class SslClientMaker;
class HttpWorker;

using WorkerPtr = std::shared_ptr<HttpWorker>;
using WorkerMap = std::map<std::string, WorkerPtr>;

// Where the local API and the cloud API are. The local API port and the cloud endpoint are
// settings; the environment ("ZELVORD_PORT", "ZELVOR_CLOUD_HOST", "ZELVOR_CLOUD_PORT") gives
// their defaults, so the daemon and every client process of one installation agree;
// "ZELVOR_CLOUD_CA" names the authority the cloud is checked against (see SslSettings).
struct ApiEndpoints {
    static constexpr int kDefaultLocalPort = 18822;
    static constexpr const char *kDefaultCloudHost = "api.zelvor.io";
    static constexpr int kDefaultCloudPort = 443;

    // 0 asks the server to take any free port (tests); it then publishes the port it got.
    static int LocalPort();
    static void SetLocalPort(int port);
    static std::string CloudHost();
    static int CloudPort();
    static void SetCloud(const std::string &host, int port);
};

class HttpWorker {
  public:
    HttpWorker(const std::string &url, bool zelvordWorker, const std::string &version);
    virtual ~HttpWorker();
    HttpWorker(const HttpWorker &) = delete;
    HttpWorker &operator=(const HttpWorker &) = delete;

    // Virtual operations, in the order in which every worker family overrides them.
    virtual std::string WrapUrl();
    virtual std::string GetUrlReal(const json &request);
    virtual std::string Response(const std::map<std::string, std::string> &params);
    virtual json Response(const json &request);
    virtual std::string CheckBeforePostRequest(const std::map<std::string, std::string> &params,
                                               const json &request);
    virtual json checkResponse(const std::string &reply, bool logBadReply);
    virtual json Request(const json &request);
    virtual json RequestVector(const std::vector<std::string> &params);
    virtual std::string GetAccountId(const json &request);
    virtual std::string GetUserId(const json &request);
    virtual std::string GetUserToken(const json &request);
    virtual json CheckMfaRequired();

    std::string GetUrl() const { return url_; }
    std::string GetVersion() const { return version_; }
    void SetVersion(const std::string &version) { version_ = version; }
    bool IsZelvordWorker() const { return zelvordWorker_; }
    bool IsLoginRequired() const { return loginRequired_; }
    bool OnlyReads() const { return onlyReads_; }
    void SetServer(std::shared_ptr<httplib::Server> server);
    std::shared_ptr<httplib::Server> GetServer() const;

    std::string GetUrlRequest(const json &request);
    httplib::Headers MakeHeaders(const json &request);
    std::shared_ptr<httplib::SSLClient> GetClient();
    json WrapRequestForwardByCli(const json &request) const;
    json CheckLoginRequired();
    json CheckMfaRequiredAnyway();

    // The daemon side's entry: the sign-in gate, then the worker's own answer.
    std::string ResponseEntry(const std::map<std::string, std::string> &params);
    json ResponseEntry(const json &request);

    // Registry lookups; no worker (null) when the path is not registered on that side.
    static WorkerPtr GetWorker(bool local, const std::string &path);
    WorkerPtr GetWorker(bool local) const { return GetWorker(local, url_); }
    WorkerPtr GetWorker() const { return GetWorker(zelvordWorker_, url_); }

    // The registered worker of this object's side and path answers the parameters.
    json RequestVectorEx(const std::vector<std::string> &params);
    json RequestVectorInner(const std::vector<std::string> &params);

    // Positional call parameters: each argument's text becomes one parameter.
    template <typename... Args>
    json Request(const Args &...args) {
        params_.clear();
        GetParams(args...);
        return RequestVectorInner(params_);
    }
    json ReturnStaticResponse(const json &request);

    static void SetZelvordIp(const std::string &ip);
    static void SetZelvordPort(int port);
    static std::string GetZelvordIp();
    static int GetZelvordPort();
    static void SetServerIpPort(const std::vector<std::string> &ips, const std::vector<int> &ports);
    static std::string GetServerIp();
    static int GetServerPort();
    static void SetWorkersServers(const WorkerMap &workers);
    static void SetZelvordServers(const WorkerMap &workers);
    static bool RegistriesEmpty();
    static void SetUnitTest(bool on);
    static bool IsUnitTest();
    static bool IsUsingRealApi();

  protected:
    void GetParams() {}
    template <typename First, typename... Rest>
    void GetParams(const First &first, const Rest &...rest) {
        params_.push_back(ParamText(first));
        GetParams(rest...);
    }
    static std::string ParamText(const std::string &text) { return text; }
    static std::string ParamText(const char *text) { return text ? text : ""; }

    bool loginRequired_ = true;
    // A local query that changes nothing in the daemon: the client side may send it once more
    // on a new connection when the daemon cut the one it used before the request went out.
    bool onlyReads_ = false;
    bool zelvordWorker_;
    std::string url_;
    std::string version_;
    std::vector<std::string> params_;

  private:
    mutable std::mutex serverMutex_;
    std::shared_ptr<httplib::Server> httpServer_;
};

// The name of a transport failure, as the "Error: " envelopes carry it.
std::string TransportErrorText(httplib::Error error);

}  // namespace zelvor
