// Runs the tunnel companion: validates the endpoints, builds its document, launches the
// program (GetZelvorTunnelPath) with the argument "data" and the document on its standard
// input, and stops it with an interrupt to its process group.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvor_tunnel_config.h"

namespace TinyProcessLib {
class Process;
}

namespace zelvor {

class ZelvorTunnel {
  public:
    static constexpr int32_t kServerPort = 18899;
    static constexpr const char *kMethod = "chacha20-ietf-poly1305";
    // Every node of a tunnel must hold the same password; this is the value they share unless
    // the password file says otherwise.
    static constexpr const char *kDefaultPassword = "Zv7tNnL3pQs9xKe2W";

    // "" and the document in `json`, or the first validation or generation error.
    static std::string GetTunnelJson(bool allowDualStack, const std::vector<TunnelMeta> &proxyMetas,
                                     const std::vector<TunnelMeta> &dnsMetas, nlohmann::json &json);
    static std::string Start(bool allowDualStack, const std::vector<TunnelMeta> &proxyMetas,
                             const std::vector<TunnelMeta> &dnsMetas);
    static void Stop();
    static bool IsRunning();
    static bool CheckDnsServer() { return false; }
    static void AddDnsServer() {}
    static void RemoveDnsServer() {}
    static std::string GetMacDnsJson();

    // The shared tunnel password: read from the password file (by default
    // "zelvor-tunnel.password" in the working directory), which is created with mode 0600 and
    // the default value when it does not exist. Never logged.
    static std::string GetPassword();
    static void SetPasswordPath(const std::string &path);
    static std::string GetPasswordPath();

  private:
    static std::mutex mutex_;  // guards the fields below
    static bool running_;
    static std::shared_ptr<TinyProcessLib::Process> process_;
    static std::vector<TunnelMeta> tunnelMetasDns_;
};

}  // namespace zelvor
