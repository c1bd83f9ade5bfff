/*
 * Keeps one user's connection state in maps keyed by network id (vyn ids, Network records and
 * account ids), with the tokens held apart per account. A list answer goes through
 * GetNetworksFromResponse, which builds new records but carries over the state of connected
 * networks, so the list and the connected map then point at the same object. Connecting fills the
 * maps through separate setters, and RemoveConnectedVynid clears a network from them together.
 * Records are shared pointers, so a change made through one map shows wherever the same record is
 * held.
 */
#include "session_data.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "json_util.h"

namespace zelvor {

// Leading blanks and one sign are accepted and text after the digits is ignored: "  +42abc" gives
// 42, while "", "-" and "+-5" give false. `vynid` is written only on success.
bool ParseVynid(const std::string &text, int64_t &vynid) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t digits = i;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
    if (digits >= text.size() || !std::isdigit(static_cast<unsigned char>(text[digits])))
        return false;
    // strtoll never resets errno, so a stale ERANGE from an earlier call would reject a good
    // number.
    errno = 0;
    const long long value = std::strtoll(text.c_str() + i, nullptr, 10);
    if (errno == ERANGE) return false;
    vynid = value;
    return true;
}

std::string SessionData::GetExData(const std::string &key) const {
    auto it = exData_.find(key);
    return it == exData_.end() ? "" : it->second;
}

void SessionData::AddExData(const std::string &key, const std::string &value) {
    exData_.erase(key);
    exData_[key] = value;
}

void SessionData::GetNetworksFromResponse(
    std::vector<std::shared_ptr<Network>> &list, const json &networks,
    std::map<std::string, std::shared_ptr<Network>> &connected) {
    list.clear();
    // An empty list or null clears `list` and leaves `connected` as it was, so running networks
    // keep their records.
    if (networks.empty()) return;
    ForEachElement(networks, [&](const json &element) {
        auto record = std::make_shared<Network>();
        from_json(element, *record);
        auto old = connected.find(record->networkId);
        if (old != connected.end()) {
            const Network &before = *old->second;
// Pastes the kind's name into both the field and the getter, so the pull versions are copied for
// each kind that ZELVOR_CONF_KINDS lists.
#define ZELVOR_CARRY_PULL(lower, Upper) \
    record->pull##Upper##ConfVersion = before.GetPull##Upper##ConfVersion();
            ZELVOR_CONF_KINDS(ZELVOR_CARRY_PULL)
#undef ZELVOR_CARRY_PULL
            record->ownNode = before.ownNode;
            record->proxyConfItems = before.proxyConfItems;
            record->dnsConfItems = before.dnsConfItems;
            // `before` refers into the old record, which this erase may destroy, so everything
            // carried over has to be copied above.
            connected.erase(old);
            connected[record->networkId] = record;
        }
        list.push_back(record);
    });
}

void SessionData::ResetNetworks(const json &networks) {
    GetNetworksFromResponse(networks_, networks, connectedNetworks_);
}

void SessionData::ResetNetworks(const std::vector<std::shared_ptr<Network>> &networks) {
    networks_.clear();
    for (const auto &n : networks) networks_.push_back(n);
}

void SessionData::SetConnectedVynid(const std::string &networkId, int64_t vynid) {
    // Passing the GetUnExistsVynid() value just removes the entry, so that value is never stored
    // as a connection.
    connectedVynids_.erase(networkId);
    if (vynid != GetUnExistsVynid()) connectedVynids_[networkId] = vynid;
}

int64_t SessionData::GetConnectedVynid(const std::string &networkId) const {
    auto it = connectedVynids_.find(networkId);
    return it == connectedVynids_.end() ? GetUnExistsVynid() : it->second;
}

std::vector<int64_t> SessionData::GetConnectedVynids() const {
    std::vector<int64_t> ids;
    for (const auto &[networkId, vynid] : connectedVynids_) ids.push_back(vynid);
    return ids;
}

std::string SessionData::GetNetworkId(int64_t vynid) const {
    for (const auto &[networkId, id] : connectedVynids_)
        if (id == vynid) return networkId;
    return "";
}

bool SessionData::IsConnected(const std::string &vynidText) const {
    int64_t vynid = 0;
    if (!ParseVynid(vynidText, vynid)) return false;
    for (const auto &[networkId, id] : connectedVynids_)
        if (id == vynid) return true;
    return false;
}

void SessionData::SetConnectedNetwork(const std::shared_ptr<Network> &network,
                                      const NodeKeys &keys) {
    connectedNetworks_.erase(network->networkId);
    // The own node is the member whose channel public key matches; without a match `ownNode` keeps
    // what the record already had.
    for (const auto &member : network->memberConf)
        if (member.channelPublicKey == keys.channelPublicKey) network->ownNode = member;
    connectedNetworks_[network->networkId] = network;
}

void SessionData::ReplaceConnected(const std::shared_ptr<Network> &newer) {
    auto old = connectedNetworks_.find(newer->networkId);
    if (old != connectedNetworks_.end()) {
        // This copy keeps the old record alive, since SetConnectedNetwork erases its map entry.
        // The rules come from the old record, while the own node is looked up again by key in the
        // newer member list, so a changed port is picked up.
        const std::shared_ptr<Network> before = old->second;
        newer->proxyConfItems = before->proxyConfItems;
        newer->dnsConfItems = before->dnsConfItems;
        NodeKeys keys;
        keys.channelPublicKey = before->ownNode.channelPublicKey;
        SetConnectedNetwork(newer, keys);
    }
    for (auto &entry : networks_)
        if (entry->networkId == newer->networkId) entry = newer;
}

// Changes only the two version fields in place; the records and their rules stay. The connected
// record and the listed one may be the same object, in which case the second write repeats the
// first.
void SessionData::ReplaceProxyConfVersion(const std::shared_ptr<Network> &newer) {
    auto old = connectedNetworks_.find(newer->networkId);
    if (old != connectedNetworks_.end()) {
        old->second->proxyConfVersion = newer->proxyConfVersion;
        old->second->dnsConfVersion = newer->dnsConfVersion;
    }
    for (auto &entry : networks_) {
        if (entry->networkId == newer->networkId) {
            entry->proxyConfVersion = newer->proxyConfVersion;
            entry->dnsConfVersion = newer->dnsConfVersion;
            break;
        }
    }
}

// Does nothing for an unknown vyn id. The user's own account and token are cleared only once no
// connected network is left.
void SessionData::RemoveConnectedVynid(int64_t vynid) {
    for (auto it = connectedVynids_.begin(); it != connectedVynids_.end(); ++it) {
        if (it->second != vynid) continue;
        // Copied because erasing the entry destroys the key that the two calls below still need.
        const std::string networkId = it->first;
        connectedVynids_.erase(it);
        connectedNetworks_.erase(networkId);
        ForgetAccountOf(networkId);
        if (connectedNetworks_.empty()) {
            token_.clear();
            accountId_.clear();
        }
        return;
    }
}

std::vector<std::shared_ptr<Network>> SessionData::GetConnectedNetworks() const {
    std::vector<std::shared_ptr<Network>> list;
    for (const auto &[networkId, network] : connectedNetworks_) list.push_back(network);
    return list;
}

void SessionData::ResetConnectedNetworksMap(
    const std::map<std::string, std::shared_ptr<Network>> &map) {
    // The old map is kept to find which networks dropped out. With n1 and n2 before and only n2 in
    // `map`, just n1's account is forgotten; the vyn ids are not touched.
    const auto before = connectedNetworks_;
    connectedNetworks_.clear();
    for (const auto &[networkId, network] : map) connectedNetworks_[networkId] = network;
    for (const auto &[networkId, network] : before)
        if (!connectedNetworks_.count(networkId)) ForgetAccountOf(networkId);
}

void SessionData::SetConnectedAccount(const std::string &networkId, const std::string &accountId,
                                      const std::string &token) {
    // Releases the former account first, so a network moving from one account to another doesn't
    // leave the old token behind when no other network uses it.
    ForgetAccountOf(networkId);
    networkAccounts_[networkId] = accountId;
    accountTokens_[accountId] = token;
}

AccountToken SessionData::GetConnectedAccount(const std::string &networkId) const {
    auto own = networkAccounts_.find(networkId);
    // An account recorded for a network without a connected record is passed over in favour of the
    // user's own account and token.
    if (own == networkAccounts_.end() || !connectedNetworks_.count(networkId))
        return {accountId_, token_};
    auto token = accountTokens_.find(own->second);
    return {own->second, token == accountTokens_.end() ? std::string() : token->second};
}

void SessionData::ForgetAccountOf(const std::string &networkId) {
    auto own = networkAccounts_.find(networkId);
    if (own == networkAccounts_.end()) return;
    const std::string accountId = own->second;
    networkAccounts_.erase(own);
    // With n1 and n2 both under account a1, forgetting n1 keeps the token because n2 still needs
    // it; forgetting n2 then erases it.
    for (const auto &[id, account] : networkAccounts_)
        if (account == accountId) return;
    accountTokens_.erase(accountId);
}

bool SessionData::IsConnectedPort(const std::shared_ptr<Network> &network,
                                  const NodeKeys &keys) const {
    // -1 stands for "no member with this key", which answers false without comparing ports.
    int32_t port = -1;
    for (const auto &member : network->memberConf)
        if (member.channelPublicKey == keys.channelPublicKey) port = member.port;
    if (port == -1) return false;
    for (const auto &[networkId, connected] : connectedNetworks_)
        if (connected->ownNode.port == port) return true;
    return false;
}

// Copies rather than empties `other`, so both records then share the same Network objects. The
// network list, extra values and list cache of this record stay.
void SessionData::TakeConnections(const SessionData &other) {
    accountId_ = other.accountId_;
    token_ = other.token_;
    connectedVynids_ = other.connectedVynids_;
    connectedNetworks_ = other.connectedNetworks_;
    networkAccounts_ = other.networkAccounts_;
    accountTokens_ = other.accountTokens_;
}

}  // namespace zelvor
