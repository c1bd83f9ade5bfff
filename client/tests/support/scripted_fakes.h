/*
 * Lets a test decide when, and in what order, asynchronous answers arrive. A network list call
 * queues a pending answer at the back of a deque, so several calls can be outstanding at once and,
 * as long as the test removes none, the n-th entry belongs to the n-th call. The facade's other
 * calls return futures that are already finished. The daemon side has two layers: a base with a
 * fixed answer for each call, and a subclass that overrides just the connected list. Nothing here
 * locks, so calls and the test's use of the queues must not overlap across threads.
 */
#pragma once
// In-memory stand-ins for the facades and the daemon binding, for the state-machine tests:
// each call records itself and answers a future the test completes when it likes.
#include <deque>

#include "domain/core/async.h"
#include "domain/network/network_facade.h"
#include "domain/service/zelvord.h"
#include "fake_clock.h"

class ScriptedNetworkFacade final : public INetworkFacade {
  public:
    // A deque, because growing it at the back leaves references to earlier entries valid while a
    // test still holds them.
    std::deque<Pending<Result<CachedNetworkResponse>>> withCache;
    std::deque<Pending<Result<NetworkResponse>>> plain;
    // Read at each call, so set it before the call that should see it; until then the call answers
    // with this failure.
    Result<ListAccountResponse> accounts = Failure::errorMessage(QStringLiteral("no accounts"));
    int listAccountCalls = 0;

    QFuture<Result<NetworkResponse>> getNetworks() override {
        plain.emplace_back();
        return plain.back().future();
    }
    QFuture<Result<CachedNetworkResponse>> getNetworksWithCache() override {
        withCache.emplace_back();
        return withCache.back().future();
    }
    QFuture<std::vector<Network>> setConnectedNetworkVYNID(const QString &,
                                                           std::vector<Network> n) override {
        // The list comes back unchanged and the id is ignored.
        return readyFuture(std::move(n));
    }
    QFuture<Result<ListAccountResponse>> getListAccount() override {
        ++listAccountCalls;
        return readyFuture(accounts);
    }
    QFuture<Result<NetworkSetting>> updateNetworkSetting(const std::optional<std::string> &,
                                                         const NetworkSetting &s) override {
        // The type is spelled out so that the future carries a successful Result, not a bare
        // NetworkSetting.
        return readyFuture<Result<NetworkSetting>>(s);
    }
};

// Every call answers its neutral value at once; the stand-ins below script what they need.
class NeutralZelvord : public Zelvord {
  public:
    QFuture<bool> isConnectedZelvord(const ZelvordNetwork &) override { return readyFuture(false); }
    QFuture<int> doConnectZelvord(const ZelvorNetworkConnect &) override { return readyFuture(-1); }
    QFuture<bool> canConnectNetwork(const std::string &, const std::string &,
                                    const std::string &) override {
        return readyFuture(false);
    }
    QFuture<std::string> disconnectZelvord(const ZelvordNetwork &) override {
        return readyFuture(std::string("failed"));
    }
    QFuture<void> doSaveDeviceZelvord(const std::string &, const std::string &, const std::string &,
                                      const std::string &, const std::string &,
                                      const std::string &) override {
        // There is no value to hand over, so the promise is finished by hand; destroyed
        // unfinished, it would leave a cancelled future.
        QPromise<void> p;
        p.start();
        p.finish();
        return p.future();
    }
    QFuture<std::string> getConnectedNetworkZelvord(const std::string &) override {
        return readyFuture(std::string());
    }
    QFuture<std::optional<DeviceInformation>> getDeviceInfoZelvord() override {
        return readyFuture<std::optional<DeviceInformation>>(std::nullopt);
    }
    QFuture<std::string> registerMemberZelvord(const std::string &, const std::string &,
                                               const std::string &) override {
        return readyFuture(std::string());
    }
    QFuture<std::optional<Json>> getNetworkQueryParams(const std::string &) override {
        return readyFuture<std::optional<Json>>(std::nullopt);
    }
};

// Only the connected list is scripted.
class ScriptedZelvord final : public NeutralZelvord {
  public:
    std::deque<Pending<std::string>> connected;
    // An empty string counts as set. Setting it later does not complete calls already waiting in
    // `connected`.
    std::optional<std::string> connectedAnswer;  // answered at once when set

    QFuture<std::string> getConnectedNetworkZelvord(const std::string &) override {
        // Answered this way, a call adds no entry to `connected`, so the queue's size counts just
        // the calls left open.
        if (connectedAnswer) return readyFuture(*connectedAnswer);
        connected.emplace_back();
        return connected.back().future();
    }
};
