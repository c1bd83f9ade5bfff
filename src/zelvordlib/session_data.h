// What the daemon knows of one user: the networks the cloud last listed, the connected ones
// with the vyn id of each engine instance and the account each was connected under, the account
// id and token of the last connect, the last list answer and a few extra values. No lock of its
// own: every use runs under the session lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_data.h"
#include "network_data.h"

namespace zelvor {

// An account a user works under, and the token that goes with it.
struct AccountToken {
    std::string accountId;
    std::string token;
};

class SessionData {
  public:
    virtual ~SessionData() = default;

    static int64_t GetUnExistsVynid() { return -7788; }

    std::string GetAccountId() const { return accountId_; }
    void SetAccountId(const std::string &accountId) { accountId_ = accountId; }
    std::string GetToken() const { return token_; }
    void SetToken(const std::string &token) { token_ = token; }
    std::string GetExData(const std::string &key) const;
    void AddExData(const std::string &key, const std::string &value);
    nlohmann::json GetListCache() const { return listCache_; }
    void SetListCache(const nlohmann::json &cache) { listCache_ = cache; }

    std::vector<std::shared_ptr<Network>> GetNetworks() const { return networks_; }
    // Rebuilds `list` from the cloud's networks; a network in `connected` hands its running
    // state (pull versions, own node, proxy and DNS rules) to its new record, which then
    // replaces it in `connected`. Raises the JSON type error for a value that is not a list.
    static void GetNetworksFromResponse(std::vector<std::shared_ptr<Network>> &list,
                                        const nlohmann::json &networks,
                                        std::map<std::string, std::shared_ptr<Network>> &connected);
    void ResetNetworks(const nlohmann::json &networks);
    void ResetNetworks(const std::vector<std::shared_ptr<Network>> &networks);

    void SetConnectedVynid(const std::string &networkId, int64_t vynid);
    int64_t GetConnectedVynid(const std::string &networkId) const;
    std::vector<int64_t> GetConnectedVynids() const;
    std::string GetNetworkId(int64_t vynid) const;
    // Whether the vyn id written at the start of the text (blanks, a sign, digits) is held; a
    // text without digits names no instance.
    bool IsConnected(const std::string &vynidText) const;
    void SetConnectedNetwork(const std::shared_ptr<Network> &network, const NodeKeys &keys);
    void ReplaceConnected(const std::shared_ptr<Network> &newer);
    void ReplaceProxyConfVersion(const std::shared_ptr<Network> &newer);
    void RemoveConnectedVynid(int64_t vynid);
    std::vector<std::shared_ptr<Network>> GetConnectedNetworks() const;
    std::map<std::string, std::shared_ptr<Network>> GetConnectedNetworksMap() const {
        return connectedNetworks_;
    }
    void ResetConnectedNetworksMap(const std::map<std::string, std::shared_ptr<Network>> &map);
    // The account a connected network was connected under, with that account's token (the
    // newest connect's). A user may have networks of several accounts connected at once; an
    // account is forgotten with its last connected network.
    void SetConnectedAccount(const std::string &networkId, const std::string &accountId,
                             const std::string &token);
    // The account of a connected network; one connected without an account of its own, or not
    // connected, counts under the record's account id and token.
    AccountToken GetConnectedAccount(const std::string &networkId) const;
    // Whether a connected network's own node listens on the port of this node in `network`.
    bool IsConnectedPort(const std::shared_ptr<Network> &network, const NodeKeys &keys) const;

    // Moves the account, token and connections of `other` into this record.
    void TakeConnections(const SessionData &other);

  private:
    // Drops the network's account, and the account's token with its last network.
    void ForgetAccountOf(const std::string &networkId);

    std::vector<std::shared_ptr<Network>> networks_;
    std::map<std::string, std::string> exData_;
    std::map<std::string, int64_t> connectedVynids_;
    std::map<std::string, std::shared_ptr<Network>> connectedNetworks_;
    // The last connect's account and token.
    std::string accountId_;
    std::string token_;
    std::map<std::string, std::string> networkAccounts_;  // connected network id -> account id
    std::map<std::string, std::string> accountTokens_;    // account id -> token
    nlohmann::json listCache_;
};

// Reads a vyn id from the start of a text; false when it holds no digits there.
bool ParseVynid(const std::string &text, int64_t &vynid);

}  // namespace zelvor
