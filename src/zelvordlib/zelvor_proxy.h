// A local HTTP and SOCKS proxy handed to the proxy companion as a configuration file in the
// 3proxy syntax: the server form on this node's proxy ports for the other members of a
// network, or the client form that sends chosen domains through peers' proxies. The file is
// written in the folder "proxy" of the working directory; no process is launched.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network_node.h"

namespace TinyProcessLib {
class Process;
}

namespace zelvor {

class ZelvorProxy {
  public:
    static constexpr int32_t kClientHttpPort = 13355;
    static constexpr int32_t kClientSocksPort = 13366;

    // A server proxy; only the listed source addresses (the network's members) may use it.
    ZelvorProxy(std::string networkId, int32_t httpPort, int32_t socksPort,
                std::vector<std::string> allowedSources = {});
    ZelvorProxy(std::string networkId, int32_t httpPort, int32_t socksPort, std::string parentHost,
                int32_t parentHttpPort, int32_t parentSocksPort, std::vector<std::string> targets);
    // A client proxy over the peers' proxies.
    ZelvorProxy(std::string name, int32_t httpPort, int32_t socksPort,
                std::vector<NetworkNode> nodes);
    virtual ~ZelvorProxy() = default;

    // The configuration text, or "" when a value would break a line of it (a value from the
    // cloud with a blank, newline or other control character), or when a server proxy has no
    // allowed source.
    std::string MakeConfigText() const;
    void SaveConfigFile();
    std::string GetConfigFilePath() const { return configFilePath; }
    void Start();
    void Stop();
    bool isExited();
    std::string GetNetworkId() const { return networkId; }

  private:
    int32_t httpPort;
    int32_t socksPort;
    std::string parentHost;
    int32_t parentHttpPort = 0;
    int32_t parentSocksPort = 0;
    std::string configFilePath;
    std::vector<std::string> targets;
    std::vector<NetworkNode> nodes;
    std::vector<std::string> allowedSources;
    bool isClient = false;
    std::string networkId;
    std::mutex processMutex;
    std::shared_ptr<TinyProcessLib::Process> process;
};

}  // namespace zelvor
