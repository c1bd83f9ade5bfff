/*
 * Pulls the cloud's configuration for connected networks and pushes changed sections into the
 * running engine instances. Request groups the networks by account and runs PullAccount per group,
 * which posts and parses through Pull, lets DoSyncConnected compare and apply sections, merges
 * parameter sections, disconnects networks missing from the reply and hands on proxy and DNS
 * rules. Names of steps that took effect gather in a `recorded` list and become keys of the reply.
 * `account_` is set around Pull alone, so the overridden getters give that account's credentials
 * to the request path. The session stays unchanged until a reply is accepted and wholly parsed.
 */
#include "v1/http_worker_hot_update.h"

#include <algorithm>
#include <functional>
#include <set>

#include "engine_calls.h"
#include "engine_config.h"
#include "local_data.h"
#include "log.h"
#include "session.h"
#include "v1/http_worker_disconnect.h"
#include "v1/http_worker_get_tun_conf.h"
#include "v1/http_worker_list.h"

namespace zelvor {

namespace {

using EngineUpdate = int32_t (*)(char *, uint64_t);

// The engine configuration text of a network for one hot update: public halves only (the
// engine reads just the section of its command).
std::string EngineText(const std::shared_ptr<Network> &network, const std::string &publicKey,
                       const NetworkLogOptions &networkLog, const NetworkLogOptions &confLog) {
    std::string userId;
    return Network2SdwanJson(userId, publicKey, "", "", "", network, networkLog, false, confLog,
                             Session::GetLocalNodeId());
}

bool Contains(const std::vector<std::string> &list, const std::string &value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Keeps the order of first occurrence and drops repeats, so two networks that take the same step
// yield one key.
void Record(std::vector<std::string> &recorded, const std::string &key) {
    if (!Contains(recorded, key)) recorded.push_back(key);
}

// Reads every network of the reply before anything changes, so a reply that does not parse
// leaves the session and the engines as they were. False for a reply that names no network
// list at all.
bool ReadPulled(const json &data, std::vector<Network> &pulled, std::string &error) {
    if (!data.is_array()) {
        error = "Bad response format: no networkConf";
        return false;
    }
    // A failure midway can leave `pulled` partly filled; Pull then returns an error envelope and
    // PullAccount leaves before reading the list. An empty array passes as a valid answer, after
    // which all the networks asked about count as no longer listed.
    try {
        for (const auto &element : data) {
            Network network;
            from_json(element, network);
            pulled.push_back(std::move(network));
        }
    } catch (const std::exception &e) {
        error = std::string("Bad response format: ") + e.what();
        return false;
    }
    return true;
}

// Whether a pull's reply may change anything. A refused token can come with the cloud's success
// envelope (the request path only marks it with "sessionTimeout"): such a reply is no
// configuration, and its empty list would read as every network gone.
bool Applicable(const json &reply) {
    return IsResponseOK(reply) && GetStr(reply, "sessionTimeout", "").empty();
}

}  // namespace

std::string HttpWorkerHotUpdate::GetUserId(const json &request) {
    const std::string userId = GetStr(request, "userId", "");
    return userId.empty() ? HttpWorker::GetUserId(request) : userId;
}

std::string HttpWorkerHotUpdate::GetAccountId(const json &request) {
    // While a pull is in flight its account wins over both the request's user and the signed-in
    // one. GetUserToken follows the same order, so account id and token come from the same source.
    if (account_) return account_->accountId;
    const std::string userId = GetStr(request, "userId", "");
    return userId.empty() ? HttpWorker::GetAccountId(request) : Session::GetAccountId(userId);
}

std::string HttpWorkerHotUpdate::GetUserToken(const json &request) {
    if (account_) return account_->token;
    const std::string userId = GetStr(request, "userId", "");
    return userId.empty() ? HttpWorker::GetUserToken(request) : Session::GetToken(userId);
}

json HttpWorkerHotUpdate::Request(const std::string &userId,
                                  const std::vector<std::shared_ptr<Network>> &networks,
                                  const std::vector<std::string> &exParams) {
    if (networks.empty()) return InitResponse("Connected networks cannot be emtpty");
    // The current user's pull (no user named) runs under the session's current account.
    if (userId.empty()) return PullAccount(userId, std::nullopt, networks, exParams);

    struct Group {
        AccountToken account;
        std::vector<std::shared_ptr<Network>> networks;
    };
    // The map is ordered, so accounts are pulled in ascending id order and the failure kept below
    // is that of the lowest failing id.
    std::map<std::string, Group> groups;  // by account id
    {
        // Held over the whole grouping, so that the network ids and the accounts they are
        // connected under are read from one state of the session.
        auto lock = Session::SessionLock();
        for (const auto &network : networks) {
            if (!network) continue;
            const AccountToken account = Session::GetConnectedAccount(userId, network->networkId);
            Group &group = groups[account.accountId];
            group.account = account;
            group.networks.push_back(network);
        }
    }
    // A list of nothing but null pointers passes the first check and is caught here, before
    // begin() is dereferenced.
    if (groups.empty()) return InitResponse("Connected networks cannot be emtpty");
    if (groups.size() == 1) {
        const Group &only = groups.begin()->second;
        return PullAccount(userId, only.account, only.networks, exParams);
    }

    // One account's failed pull keeps neither its networks down nor the others from theirs.
    json merged, firstFailure;
    for (const auto &[accountId, group] : groups) {
        json reply = PullAccount(userId, group.account, group.networks, exParams);
        if (!Applicable(reply)) {
            log_error("Pull of accountId = %s failed: %s", accountId, GetStr(reply, "message", ""));
            if (firstFailure.is_null()) firstFailure = reply;
            continue;
        }
        // Created at the first success, so a null `merged` after the loop means that no account's
        // pull succeeded.
        if (merged.is_null()) {
            merged = InitResponseOK();
            merged["data"] = json::array();
        }
        for (const auto &network : GetJson(reply, "data")) merged["data"].push_back(network);
        // Step keys are recognised by their value, the marker PullAccount writes, not by name. A
        // new step key therefore needs that same value to survive a pull over several accounts.
        for (const auto &[key, value] : reply.items())
            if (value.is_string() && value.get<std::string>() == "placeholder")
                merged[key] = "placeholder";
    }
    return merged.is_null() ? firstFailure : merged;
}

json HttpWorkerHotUpdate::PullAccount(const std::string &userId,
                                      const std::optional<AccountToken> &account,
                                      const std::vector<std::shared_ptr<Network>> &networks,
                                      const std::vector<std::string> &exParams) {
    // The getters take no account argument, so it is passed through this member. It is cleared
    // right after the post so that later requests through this worker fall back to the session's
    // credentials.
    account_ = account;
    Pulled pulled;
    json reply = Pull(userId, networks, exParams, pulled);
    account_.reset();
    // Must stay ahead of everything below: a failed pull lists no networks, and going on would
    // disconnect all those it asked about.
    if (!Applicable(reply)) return reply;

    std::map<std::string, std::shared_ptr<Network>> connected;
    {
        // Null entries are dropped and repeated ids collapse into one, so the steps below can look
        // a network up by id.
        auto lock = Session::SessionLock();
        for (const auto &network : networks)
            if (network) connected[network->networkId] = network;
    }
    // Sections go first because applying one can replace the session's record of a network. The
    // parameter merge then looks the records up afresh and writes into those now in place.
    SyncOutcome outcome = DoSyncConnected(userId, pulled.networks, connected);
    DoParameterConfUpdate(userId, pulled.networks, connected, outcome.recorded);
    for (const auto &key : outcome.recorded) reply[key] = "placeholder";

    // This account's networks the cloud no longer lists for this user are disconnected, by the
    // vyn id the user's own session records (never by name through whoever is signed in).
    for (const auto &[networkId, network] : connected) {
        if (outcome.returnedIds.count(networkId)) continue;
        const int64_t vynid = Session::GetConnectedVynid(networkId, userId);
        // No vyn id means the network has been disconnected since the pull began, which leaves
        // nothing to do.
        if (vynid == Session::GetUnExistsVynid()) continue;
        log_debug("Disconnect the network the cloud no longer lists, networkId = %s", networkId);
        HttpWorkerDisconnectNoLoginD::DisconnectJson(Session::GetNetworkHolder(), vynid, userId);
    }
    // The key is there when DoSyncConnected recorded a proxy or DNS change that calls for a tunnel
    // reset. If the rules cannot be read, the error replaces the reply, but sections already
    // applied and networks already disconnected stay that way.
    if (reply.contains("needResetTunnel")) {
        json error = HandOnRules(userId, account, pulled);
        if (!error.is_null()) return error;
    }
    return reply;
}

json HttpWorkerHotUpdate::Pull(const std::string &userId,
                               const std::vector<std::shared_ptr<Network>> &networks,
                               const std::vector<std::string> &exParams, Pulled &pulled) {
    json body;
    {
        // The session's records, which request threads may change meanwhile.
        auto lock = Session::SessionLock();
        body = HttpWorkerList::MakeNetworkListRequest(userId, networks);
    }
    body["forwardByCli"] = "placeholder";
    if (!exParams.empty()) {
        // The user id leads the array: for user "u1" and texts "a" and "b" the body carries ["u1",
        // "a", "b"].
        json extra = json::array({userId});
        for (const auto &text : exParams) extra.push_back(text);
        body["exParams"] = std::move(extra);
    }

    // Posted through this worker, which carries the account the pull is made for.
    if (!GetWorker()) return InitResponse("No worker in workersServers_ which url = " + url_);
    json reply = HttpWorker::Request(body);
    if (!Applicable(reply)) return reply;

    // Two shapes are accepted: a bare array of networks, or an object holding the networks with
    // their rule lists. With the bare array the rule lists in `pulled` keep their empty defaults.
    json data = GetJson(reply, "data");
    if (data.is_object()) {
        // The rule lists travel beside the networks; a reply without the networks is a bad
        // reply, not a cloud that dropped every network.
        if (!data.contains("networkConf"))
            return InitResponse("Bad response format: no networkConf");
        pulled.proxyRules = GetJson(data, "proxyConf");
        pulled.dnsRules = GetJson(data, "dnsConf");
        data = GetJson(data, "networkConf");
        // The envelope is rebuilt so that callers find a plain network array under "data" for
        // either shape, which the merge in Request relies on.
        reply = InitResponseOK();
        reply["data"] = data;
    }
    std::string error;
    if (!ReadPulled(data, pulled.networks, error)) return InitResponse(error);
    return reply;
}

HttpWorkerHotUpdate::SyncOutcome HttpWorkerHotUpdate::DoSyncConnected(
    const std::string &userId, const std::vector<Network> &pulled,
    const std::map<std::string, std::shared_ptr<Network>> &connected) {
    SyncOutcome outcome;
    log_debug("Return Node Count: %d", static_cast<int>(pulled.size()));
    // Carries over from one network to the next: the key is recorded once for the whole pull, not
    // per network.
    bool resetMark = false;
    for (const Network &record : pulled) {
        const std::string networkId = record.networkId;
        // Noted before any skip or failing step below, because PullAccount disconnects whatever is
        // missing from this set. An engine error must not look like a network the cloud dropped.
        outcome.returnedIds.insert(networkId);
        auto passed = connected.find(networkId);
        // A network the pull did not ask about is not one of its connected networks.
        if (passed == connected.end() || !passed->second) {
            log_debug("Skip the network the pull did not ask about, networkId = %s", networkId);
            continue;
        }
        std::string publicKey;
        {
            // The session's own key is used for the engine texts, and Compare writes it over
            // whatever key the pulled record carries.
            auto lock = Session::SessionLock();
            publicKey = passed->second->ownNode.channelPublicKey;
        }
        const Selection selection = Compare(userId, record, passed->second, publicKey);
        const ConfUpdate &flags = record.confUpdate;

        const int64_t vynid = Session::GetConnectedVynid(networkId, userId);
        if (flags.updateProxyConf) {
            Session::ReplaceProxyConfVersion(userId, selection.record);
            log_debug("Proxy Updated, networkId = %s", networkId);
        } else {
            log_debug("No Proxy Update");
        }
        if (flags.updateDnsConf) {
            Session::ReplaceProxyConfVersion(userId, selection.record);
            log_debug("Dns Updated, networkId = %s", networkId);
        } else {
            log_debug("No Dns Update");
        }
        // Once a network has asked for a reset, later ones are not examined. Until then each is
        // judged anew: a proxy change with the tunnel off clears the mark, and a DNS change on the
        // next network with the tunnel on sets it again. A record without parameterConf counts as
        // tunnel on.
        if (resetMark) {
            Record(outcome.recorded, "needResetTunnel");
        } else {
            resetMark = flags.updateProxyConf || flags.updateDnsConf;
            bool tunnelOn = true;
            {
                auto lock = Session::SessionLock();
                tunnelOn = !selection.record->parameterConf ||
                           selection.record->parameterConf->isZelvorTunnelOn();
            }
            if (resetMark && !tunnelOn) {
                log_debug("netZelvorTunnel = off");
                resetMark = false;
            }
            if (resetMark) Record(outcome.recorded, "needResetTunnel");
        }

        // An instance that is gone by now gets nothing.
        if (vynid == Session::GetUnExistsVynid()) continue;
        Apply(userId, selection, flags, publicKey, vynid, outcome.recorded);
    }
    return outcome;
}

HttpWorkerHotUpdate::Selection HttpWorkerHotUpdate::Compare(
    const std::string &userId, const Network &pulled, const std::shared_ptr<Network> &connected,
    const std::string &publicKey) {
    Selection selection;
    // A copy, so changes made to it here and in Apply do not reach `pulled`, which
    // DoParameterConfUpdate still reads afterwards.
    selection.record = std::make_shared<Network>(pulled);
    selection.record->ownNode.channelPublicKey = publicKey;
    const ConfUpdate &flags = pulled.confUpdate;
    // Three flags share one selection because the three kinds of filter go to the engine in a
    // single update.
    selection.ipFilter =
        flags.updateIpFilterConf || flags.updateNetworkIpFilterConf || flags.updateNodeIpFilterConf;
    // Status 4 selects the route step even without a member change; Apply then sends the route as
    // a reset.
    selection.route = flags.nodeStatus == 4 || flags.updateMemberConf;
    selection.index = flags.updateIndexConf;
    selection.forward = flags.updateForwardConf;
    selection.log = flags.updateLogOptionConf;
    selection.subnet = flags.updateSubnetConf;
    selection.mds = flags.updateMdsConf;

    // Versions the running instance holds: a section the engine lags behind on is re-sent
    // from the session's copy.
    json versions = HttpWorkerGetTunConfD::GetTunConfVersion(userId, pulled.networkId);
    // If the instance cannot report its versions, the cloud's flags alone decide what is sent.
    if (!IsResponseOK(versions)) return selection;
    const json native = GetJson(GetJson(versions, "data"), "conf-version");
    const std::shared_ptr<Network> &p = connected;
    auto lock = Session::SessionLock();
    // Any inequality counts, not just an older engine version: "5" in the session against "7" in
    // the engine selects the section as "5" against "4" does.
    auto differs = [&](const std::string &mine, const char *engineKey, const char *name) {
        const std::string theirs = GetStr(native, engineKey, "");
        if (mine == theirs) return false;
        log_debug("%sVersion = %s, %sVersionNative = %s", name, mine, name, theirs);
        return true;
    };
    // A section the cloud already flagged returns at once, with no version check and no change of
    // record. Otherwise a mismatch selects it and takes a copy of the session's network, made
    // under the lock held above, so Apply works on a snapshot.
    auto compare = [&](bool &selected, const std::function<bool()> &changed) {
        if (selected || !changed()) return;
        selected = true;
        selection.record = std::make_shared<Network>(*p);
    };
    compare(selection.ipFilter, [&] {
        // Combined with |= rather than ||, so all three comparisons run and each mismatch is
        // logged.
        bool any = differs(p->ipFilterConfVersion, "ip-filter-conf-version", "ipFilterConf");
        any |= differs(p->networkIpFilterConfVersion, "network-ip-filter-conf-version",
                       "networkIpFilterConf");
        any |=
            differs(p->nodeIpFilterConfVersion, "node-ip-filter-conf-version", "nodeIpFilterConf");
        return any;
    });
    compare(selection.route,
            [&] { return differs(p->memberConfVersion, "route-conf-version", "memberConf"); });
    compare(selection.index,
            [&] { return differs(p->indexConfVersion, "index-conf-version", "indexConf"); });
    compare(selection.forward,
            [&] { return differs(p->forwardConfVersion, "forward-conf-version", "forwardConf"); });
    compare(selection.log,
            [&] { return differs(p->logOptionConfVersion, "log-conf-version", "logOptionConf"); });
    compare(selection.subnet,
            [&] { return differs(p->subnetConfVersion, "subnet-conf-version", "subnetConf"); });
    compare(selection.mds,
            [&] { return differs(p->mdsConfVersion, "mds-conf-version", "mdsConf"); });
    return selection;
}

void HttpWorkerHotUpdate::Apply(const std::string &userId, const Selection &selection,
                                const ConfUpdate &flags, const std::string &publicKey,
                                int64_t vynid, std::vector<std::string> &recorded) {
    // One record serves all the steps below and is also what gets stored in the session, so a
    // change made to it in one step shows in the texts of later ones.
    const std::shared_ptr<Network> q = selection.record;
    const std::string networkId = q->networkId;
    const NetworkLogOptions confLog = GetNetworkLogOptionsFromConf();
    const EngineCommands engine = GetEngineCommands();
    const NetworkLogOptions ownLog = q->logOptionConf.networkLogOptions;
    // Shared course of the sections that differ only in text, engine call and messages. The text
    // is built only if the section is selected. A non-zero result ends the step before the key is
    // recorded or the session's copy replaced, and the remaining steps still run.
    auto step = [&](bool selected, const char *command, EngineUpdate update,
                    const std::function<std::string()> &text, const char *done, const char *none,
                    bool reportToStderr) {
        if (!selected) {
            log_debug(none);
            return;
        }
        // A non-const local string, because the engine calls take a writable char pointer; it must
        // outlive the call.
        std::string body = text();
        log_debug(command);
        const int32_t result = update(body.data(), static_cast<uint64_t>(vynid));
        log_debug("updateResult = %d", result);
        if (result != 0) {
            if (reportToStderr)
                log_error("%s failed: %d, networkId = %s", command, result, networkId);
            else
                log_error("Failed to %s: %d", command, result);
            return;
        }
        Record(recorded, command);
        Session::ReplaceConnected(userId, q);
        log_debug("%s, networkId = %s", done, networkId);
    };
    // The three texts differ only in log options: A passes the network's own and the configured
    // ones, B passes defaults for both, C passes just the network's own. They capture `q` by
    // reference and read it when called.
    auto textA = [&] { return EngineText(q, publicKey, ownLog, confLog); };
    auto textB = [&] { return EngineText(q, publicKey, NetworkLogOptions(), NetworkLogOptions()); };
    auto textC = [&] { return EngineText(q, publicKey, ownLog, NetworkLogOptions()); };
    step(selection.ipFilter, "update_ip_filter_conf", engine.updateIpFilterConf, textA,
         "Ip Filter Updated", "No Ip Filter Update", true);
    step(selection.mds, "update_mds_server_config", engine.updateMdsServerConfig, textA,
         "Mds Updated", "No Mds Update", true);
    // Not run through `step`, because the route has its own text builder and a reset must trim the
    // member list before the record is stored.
    if (selection.route) {
        const bool reset = flags.nodeStatus == 4;
        std::string body = MakeUpdateRouteJson(q, reset, confLog, Session::GetLocalNodeId());
        log_debug("update_route_conf");
        const int32_t result = engine.updateRouteConf(body.data(), static_cast<uint64_t>(vynid));
        log_debug("updateResult = %d", result);
        if (result == 0) {
            if (reset) {
                // After a reset the member list holds only this device's own entry.
                std::vector<NetworkNode> own;
                // Read before ReplaceConnected below, while the session still holds the earlier
                // record with this device's entry. If the network is no longer connected, `own`
                // stays empty and so does the member list.
                auto lock = Session::SessionLock();
                for (const auto &connected : Session::GetConnectedNetworks(userId))
                    if (connected->networkId == networkId) own.push_back(connected->ownNode);
                q->memberConf = own;
            }
            Record(recorded, "update_route_conf");
            Session::ReplaceConnected(userId, q);
            log_debug("Route Updated, Node Count = %d, networkId = %s",
                      static_cast<int>(q->memberConf.size()), networkId);
        } else {
            log_error("Failed to update route conf: %d", result);
        }
    } else {
        log_debug("No Route Update");
    }
    // From here on `q` may carry the member list trimmed by a route reset, so moving these steps
    // above the route would change the texts they send.
    step(selection.index, "update_index_conf", engine.updateIndexConf, textA, "Node Index Updated",
         "No Index Update", false);
    step(selection.forward, "update_std_forward_node", engine.updateStdForwardNode, textB,
         "Node Forward Updated", "No Forward Update", false);
    step(selection.log, "update_log_conf", engine.updateLogConf, textC, "Node Log Updated",
         "No Log Update", false);
    step(selection.subnet, "update_subnet_conf", engine.updateSubnetConf, textC, "Subnets Updated",
         "No Subnets Update", true);
}

void HttpWorkerHotUpdate::DoParameterConfUpdate(
    const std::string &userId, const std::vector<Network> &pulled,
    const std::map<std::string, std::shared_ptr<Network>> &connected,
    std::vector<std::string> &recorded) {
    // The session's own records (a step above may have replaced the one passed in), for the
    // networks this pull was asked about.
    const auto current = Session::GetConnectedNetworksMap(userId);
    auto lock = Session::SessionLock();
    for (const Network &record : pulled) {
        if (!connected.count(record.networkId)) continue;
        auto it = current.find(record.networkId);
        if (it == current.end() || !it->second) continue;
        // A reference into the session's record: the merge below edits it in place, which is why
        // the lock is held for the whole loop.
        Network &s = *it->second;
        // Both sides need a parameterConf, as the merge copies from one into the other; a network
        // lacking either is passed over without a recorded key.
        if (!s.parameterConf || !record.parameterConf) continue;
        const std::pair<bool, const char *> sections[] = {
            {record.confUpdate.updateCommonParameterConf, "CommonParameterConf"},
            {record.confUpdate.updateNetworkParameterConf, "NetworkParameterConf"},
            {record.confUpdate.updateNodeParameterConf, "NodeParameterConf"},
        };
        for (const auto &[update, name] : sections) {
            if (!update) continue;
            std::string section = name;
            // Lowers the first letter to get the section's key: 'C' - 'A' + 'a' is 'c', so
            // "CommonParameterConf" becomes "commonParameterConf". The recorded key keeps the
            // capital, as in "updateCommonParameterConf".
            section[0] = static_cast<char>(section[0] - 'A' + 'a');
            s.parameterConf->updateParameterConf(true, record.networkId, section,
                                                 record.parameterConf);
            Record(recorded, "update" + std::string(name));
            // Inside the flag check, so a network with no flagged parameter section keeps the
            // versions it had.
            s.CopyVersions(record);
        }
    }
}

json HttpWorkerHotUpdate::HandOnRules(const std::string &userId,
                                      const std::optional<AccountToken> &account,
                                      const Pulled &pulled) {
    std::vector<ProxyConfItem> proxies, dns;
    // Wrapped in one object because ReadList looks lists up by key. Both are parsed before any
    // network is touched, so a bad DNS list does not leave new proxy rules behind.
    json rules{{"proxyConf", pulled.proxyRules}, {"dnsConf", pulled.dnsRules}};
    try {
        ReadList(rules, "proxyConf", proxies);
        ReadList(rules, "dnsConf", dns);
    } catch (const std::exception &e) {
        return InitResponse(std::string("Bad response format: ") + e.what());
    }
    // Listed and connected networks are joined into one list; a network present in both is simply
    // assigned the same rules twice.
    auto all = Session::GetNetworks(userId);
    const auto connected = Session::GetConnectedNetworks(userId);
    all.insert(all.end(), connected.begin(), connected.end());
    auto lock = Session::SessionLock();
    std::set<std::string> connectedIds;
    for (const auto &network : connected)
        if (network) connectedIds.insert(network->networkId);
    // An account's rules are for its own networks: those connected under it, and those listed
    // for it that are not connected under another.
    auto ofThisAccount = [&](const Network &network) {
        // Without an account, as in the current user's pull, the rules go to all of the user's
        // networks.
        if (!account) return true;
        if (connectedIds.count(network.networkId))
            return Session::GetConnectedAccount(userId, network.networkId).accountId ==
                   account->accountId;
        // A listed network that carries no account id takes the rules of whichever account is
        // being pulled.
        return network.accountId.empty() || network.accountId == account->accountId;
    };
    for (const auto &network : all) {
        if (!network || !ofThisAccount(*network)) continue;
        // Both lists are replaced whole, not merged, so an empty list from the cloud clears the
        // rules a network had.
        network->proxyConfItems = proxies;
        network->dnsConfItems = dns;
    }
    // Converts to a JSON null, which PullAccount tests for as "no error".
    return nullptr;
}

}  // namespace zelvor
