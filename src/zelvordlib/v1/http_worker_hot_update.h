// The configuration pull of a user's connected networks: the cloud's current configuration is
// compared with what the session and the running engine instances hold, and each changed
// section is pushed into the running instance without a restart.
//
// A user may have networks of several accounts (teams) connected at once. Each account is
// pulled on its own, under its own account id and token, and its pull judges only the networks
// connected under it: a network another account's answer does not list is not gone.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http_worker.h"
#include "network_data.h"
#include "session_data.h"

namespace zelvor {

class HttpWorkerHotUpdate : public HttpWorker {
  public:
    HttpWorkerHotUpdate()
        : HttpWorker("/accounts/accountId/users/userId/network-conf/pull", false, "v1") {
        loginRequired_ = false;
    }

    // The whole pull for the user's connected networks, one cloud request per account they
    // were connected under; `exParams` are extra texts the cloud reads (tests), sent as
    // [user id, texts...]. With one account the answer is that pull's; with several it is a
    // success carrying every applied step's key when any account's pull succeeded, else the
    // first failure.
    json Request(const std::string &userId, const std::vector<std::shared_ptr<Network>> &networks,
                 const std::vector<std::string> &exParams);
    using HttpWorker::Request;

    // The keys of the steps that took effect, and the ids of the networks the reply listed.
    struct SyncOutcome {
        std::vector<std::string> recorded;
        std::set<std::string> returnedIds;
    };
    // The per-network steps of one pull reply for the connected networks it was asked about.
    SyncOutcome DoSyncConnected(const std::string &userId, const std::vector<Network> &pulled,
                                const std::map<std::string, std::shared_ptr<Network>> &connected);
    void DoParameterConfUpdate(const std::string &userId, const std::vector<Network> &pulled,
                               const std::map<std::string, std::shared_ptr<Network>> &connected,
                               std::vector<std::string> &recorded);

    // A pull runs under the account and token it is made for; without one, under the account
    // and token the session holds for the user it pulls for.
    std::string GetAccountId(const json &request) override;
    std::string GetUserId(const json &request) override;
    std::string GetUserToken(const json &request) override;

  private:
    // What the cloud answered one account's pull with.
    struct Pulled {
        std::vector<Network> networks;
        json proxyRules = json::array();
        json dnsRules = json::array();
    };
    // The sections of one network that go to its engine instance, and the record their texts
    // are built from: the pulled one, or the session's copy when the engine lags behind it.
    struct Selection {
        bool ipFilter = false, route = false, index = false, forward = false, log = false,
             subnet = false, mds = false;
        std::shared_ptr<Network> record;
    };

    // One account's pull: pull, then compare and apply for each network it lists, then
    // disconnect what it no longer lists and hand its rules on.
    json PullAccount(const std::string &userId, const std::optional<AccountToken> &account,
                     const std::vector<std::shared_ptr<Network>> &networks,
                     const std::vector<std::string> &exParams);
    // Posts the pull and reads its reply; the reply (an error envelope for one that cannot be
    // read), with the networks and rules in `pulled` when it is a success.
    json Pull(const std::string &userId, const std::vector<std::shared_ptr<Network>> &networks,
              const std::vector<std::string> &exParams, Pulled &pulled);
    // The cloud's change flags, then the versions the running instance reports.
    Selection Compare(const std::string &userId, const Network &pulled,
                      const std::shared_ptr<Network> &connected, const std::string &publicKey);
    // Sends each selected section to the instance; a section that took replaces the session's
    // copy and records its key.
    void Apply(const std::string &userId, const Selection &selection, const ConfUpdate &flags,
               const std::string &publicKey, int64_t vynid, std::vector<std::string> &recorded);
    // Gives the pull's proxy and DNS rules to the user's networks of its account (to every
    // network of the user without one); an error envelope when the rules cannot be read.
    json HandOnRules(const std::string &userId, const std::optional<AccountToken> &account,
                     const Pulled &pulled);

    // The account of the pull in flight; none: the session's for the user.
    std::optional<AccountToken> account_;
};

}  // namespace zelvor
