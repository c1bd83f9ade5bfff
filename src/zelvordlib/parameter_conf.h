// A network's parameter switches: the member "parameterConf" of the network's JSON object with
// its sections "commonParameterConf", "networkParameterConf" and "nodeParameterConf". Every
// question reads through the JSON getters and answers its default when a part is missing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvor {

class ParameterConf {
  public:
    // Keeps a copy of the whole network object as the switches document.
    explicit ParameterConf(const nlohmann::json &document);

    std::string GetConfStr(const std::string &section, const std::string &key) const;
    int64_t GetConfLong(const std::string &section, const std::string &key) const;
    bool GetConfBool(const std::string &section, const std::string &key) const;
    nlohmann::json GetParameterConf(const std::string &section) const;
    nlohmann::json GetParameterConfAll() const;

    std::string GetGlobalStr(const std::string &key) const;
    std::string GetNetworkStr(const std::string &key) const;
    bool IsNetworkOff(const std::string &key) const;
    bool IsNetworkOn(const std::string &key) const;
    bool GetNetworkBool(const std::string &key) const;
    std::string GetNodeStr(const std::string &key) const;
    int64_t GetNodeLong(const std::string &key) const;
    std::string GetNodeBoolAsStr(const std::string &key) const;
    bool IsNodeContains(const std::string &key) const;

    bool isZelvorTunnelOn() const;
    bool isDumpTunnelConfOff() const;
    bool isDumpProxyConfOff() const;
    bool isDumpDnsConfOff() const;
    // No network ever runs the local proxy.
    bool isZelvorProxyOn() const { return false; }

    // Replaces all three sections with the parsed text; a text that is not JSON raises the
    // parser's error and changes nothing.
    void updateParameterConf(const std::string &text);
    // Copies one section from `source` when `update` is set (the cloud marked it changed).
    void updateParameterConf(bool update, const std::string &networkId, const std::string &section,
                             const std::shared_ptr<ParameterConf> &source);

  private:
    nlohmann::json Section(const std::string &section) const;

    nlohmann::json document_;
};

}  // namespace zelvor
