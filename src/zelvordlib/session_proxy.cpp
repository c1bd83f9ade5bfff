// The session's proxy members: the server proxies per node key and the one client proxy.
#include <chrono>
#include <thread>

#include "log.h"
#include "session.h"
#include "zelvor_proxy.h"

namespace zelvor {

namespace {

// Keyed by the node's channel public key when filled by StartProxyServer. This map and the client
// pointer below are reached only under the session lock.
std::map<std::string, std::shared_ptr<ZelvorProxy>> proxiesServer_;
std::shared_ptr<ZelvorProxy> proxyClient_;

// The callers sleep here with the session lock held, so other session operations wait too.
void Pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void Session::ClearProxyRecords() {
    auto lock = SessionLock();
    proxiesServer_.clear();
    proxyClient_.reset();
}

void Session::AddProxyServer(const std::string &key, const std::shared_ptr<ZelvorProxy> &proxy) {
    auto lock = SessionLock();
    proxiesServer_[key] = proxy;
}

std::shared_ptr<ZelvorProxy> Session::GetProxyServer(const std::string &key) {
    auto lock = SessionLock();
    auto it = proxiesServer_.find(key);
    return it == proxiesServer_.end() ? nullptr : it->second;
}

// The sources are the IPv4 addresses of the other members; the node itself and members without an
// address are left out. AddProxyServer takes the session lock again, which works because it is
// recursive.
void Session::StartProxyServer(const std::shared_ptr<Network> &network, const NetworkNode &node) {
    auto lock = SessionLock();
    std::vector<std::string> sources;
    for (const auto &member : network->memberConf)
        if (member.channelPublicKey != node.channelPublicKey && !member.ipv4.empty())
            sources.push_back(member.ipv4);
    auto proxy = std::make_shared<ZelvorProxy>(network->networkId, node.httpProxyPort,
                                               node.socksProxyPort, sources);
    proxy->Start();
    AddProxyServer(node.channelPublicKey, proxy);
}

void Session::StopProxyServer(const std::string &key) {
    auto lock = SessionLock();
    auto it = proxiesServer_.find(key);
    if (it == proxiesServer_.end()) return;
    it->second->Stop();
    Pause(100);
    proxiesServer_.erase(key);
}

void Session::StopProxyServerByNetwork(const std::string &networkId) {
    auto lock = SessionLock();
    // Keys are gathered first and erased after the loop, because erasing the current entry would
    // invalidate the iterator the loop is using.
    std::vector<std::string> stopped;
    for (const auto &[key, proxy] : proxiesServer_) {
        if (proxy->GetNetworkId() != networkId) continue;
        proxy->Stop();
        Pause(100);
        stopped.push_back(key);
    }
    for (const auto &key : stopped) proxiesServer_.erase(key);
}

// Each proxy adds its own pause, so three of them hold the lock for at least 300 ms.
void Session::StopProxyServerAll() {
    auto lock = SessionLock();
    for (const auto &[key, proxy] : proxiesServer_) {
        proxy->Stop();
        Pause(100);
    }
    proxiesServer_.clear();
}

// Starts the same object again instead of making a new one, so pointers handed out by
// GetProxyServer and GetProxyClient stay current.
void Session::RestartProxyIfNeed() {
    auto lock = SessionLock();
    for (const auto &[key, proxy] : proxiesServer_) {
        if (!proxy->isExited()) continue;
        proxy->Start();
        Pause(100);
        log_debug("Restart server proxy: " + proxy->GetConfigFilePath());
    }
    if (proxyClient_ && proxyClient_->isExited()) {
        proxyClient_->Start();
        log_debug("Restart client proxy: " + proxyClient_->GetConfigFilePath());
    }
}

std::map<std::string, std::shared_ptr<ZelvorProxy>> Session::GetProxiesServer() {
    auto lock = SessionLock();
    return proxiesServer_;
}

std::shared_ptr<ZelvorProxy> Session::GetProxyClient() {
    auto lock = SessionLock();
    return proxyClient_;
}

// Returns whether the presence of a client proxy changed: going from none to one, or from one to
// none, gives true, while replacing one with another or having none both times gives false.
bool Session::ResetProxyClient(int32_t httpPort, int32_t socksPort, const std::string &userId) {
    auto lock = SessionLock();
    bool stopped = false, started = false;
    // The old proxy is stopped and given 300 ms before its successor starts, since both may be
    // given the same ports.
    if (proxyClient_) {
        proxyClient_->Stop();
        Pause(300);
        proxyClient_.reset();
        stopped = true;
    }
    const std::vector<NetworkNode> peers = GetLocalProxyData(userId);
    // Without peers no proxy is made and `proxyClient_` stays null, which RestartProxyIfNeed
    // checks for.
    if (!peers.empty()) {
        proxyClient_ = std::make_shared<ZelvorProxy>("", httpPort, socksPort, peers);
        proxyClient_->Start();
        started = true;
    }
    return stopped != started;
}

}  // namespace zelvor
