/*
 * Turns list events into loads and publishes their outcome as states. A load clears the cancel
 * mark, restarts the shared timers, shows the overlay and asks the facade; the answer stops the
 * timers, hides the overlay and ends in a list, a reload request or a fallback. The timer
 * callbacks lead to the same fallbacks, which read the cached list from the preferences. Answers
 * check m_cancelled before they publish, so the order in which the mark and the timers are touched
 * matters.
 */
#include "application/network/network_bloc.h"

#include <QLoggingCategory>

#include "domain/core/async.h"
#include "domain/network/connected_vynids.h"
#include "domain/service/zelvord.h"

Q_LOGGING_CATEGORY(lcNetworkBloc, "zelvor.network.bloc")

namespace {

// Inherits the call operator of each lambda, so std::visit picks the handler by the event's type.
// An alternative without a matching lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A response without a user id gives an empty string, so a screen cannot tell a missing id from an
// empty one.
QString responseUser(const NetworkResponse &response) {
    return QString::fromStdString(response.userId.value_or(std::string()));
}

}  // namespace

// Only the timers are owned; facade, daemon, preferences and clock are references that must
// outlive the machine. `timeouts` must not be null, since loads and the destructor use it
// unchecked.
NetworkBloc::NetworkBloc(INetworkFacade &facade, Zelvord &zelvord, Preferences &preferences,
                         std::unique_ptr<LoadTimeouts> timeouts, Clock &clock, QObject *parent)
    : Bloc(NetworkStateInitial{}, parent),
      m_facade(facade),
      m_zelvord(zelvord),
      m_preferences(preferences),
      m_clock(clock),
      m_timeouts(std::move(timeouts)) {}

NetworkBloc::~NetworkBloc() {
    // The callbacks registered by a load capture `this`, so they are called off before the members
    // go away.
    m_timeouts->cancelAll();
}

// A server error gives one general text without its details, and an empty message becomes "Unknown
// error". For example, the message "Operation timed out" gives "Operation timed out - showing
// cached data".
QString NetworkBloc::fallbackText(const Failure &failure) {
    const QString cause = failure.match(
        [](const Failure::ServerError &) { return QStringLiteral("Server error occurred"); },
        [](const Failure::ErrorMessage &m) {
            return m.errorMessage.isEmpty() ? QStringLiteral("Unknown error") : m.errorMessage;
        });
    return cause + QStringLiteral(" - showing cached data");
}

void NetworkBloc::onEvent(const NetworkEvent &event) {
    std::visit(
        Overloaded{
            [this](const GetNetworksWithCacheEvent &) { getNetworkDataWithCache(); },
            [this](const NetworkConnectedEvent &e) {
                emitState(NetworkConnectedState{e.networkId, e.isConnected, e.networkGuid});
            },
            [this](const NetworkShowLoadingEvent &) { emitState(NetworkShowLoading{}); },
            [this](const NetworkHideLoadingEvent &) { emitState(NetworkHideLoading{}); },
            [this](const NetworkCancelOperationEvent &) { cancelOperation(); },
            [this](const GetNetworksEvent &) { getPlainNetworkData(PlainLoad::list); },
            [this](const GetInitialNetworksEvent &) { getPlainNetworkData(PlainLoad::initial); },
        },
        event);
}

void NetworkBloc::cancelOperation() {
    // Set before the cancel is triggered, so that the cancel callback already sees the mark in
    // cacheFallback. It stays set until the next load starts, and answers that arrive meanwhile
    // are dropped.
    m_cancelled = true;
    m_timeouts->triggerCancel();
}

void NetworkBloc::cacheFallback(const Failure &failure) {
    auto cached = m_preferences.cachedNetworks();
    if (!cached) {
        // After a cancel with nothing cached no failure is published: the user asked to stop, and
        // the overlay has already been hidden by the callback.
        if (!m_cancelled) emitState(NetworkFailure{failure});
        return;
    }
    const QString text = fallbackText(failure);
    const auto userId = m_preferences.value(QStringLiteral("userId"));
    // Without a stored user id the daemon cannot be asked, so the cached list goes out at once, as
    // it is.
    if (!userId) {
        emitState(NetworkListWithCacheState{cached->data, responseUser(*cached), true, text});
        return;
    }
    // The cache holds no vyn ids; the daemon has them, if it answers soon enough.
    auto connected = within(m_zelvord.getConnectedNetworkZelvord(userId->toStdString()),
                            vynidRefreshTimeout, m_clock, this);
    // The lambda owns a copy of the cached response, which it may change while filling in the ids.
    // An empty `reply` means the daemon gave no answer in time, and the list is then shown without
    // the refresh.
    whenDone(
        connected, this, [this, cached = *cached, text](std::optional<std::string> reply) mutable {
            if (reply) {
                try {
                    applyConnectedList(*reply, cached.data.networkConf);
                } catch (const std::exception &e) {
                    // An unreadable reply costs only the refresh; the cached list is still
                    // published below.
                    qCWarning(lcNetworkBloc) << "connected list:" << e.what();
                }
            }
            // Does not look at m_cancelled, because the cancel path itself comes through here with
            // the mark set and still has to show the cached list.
            emitState(NetworkListWithCacheState{cached.data, responseUser(cached), true, text});
        });
}

void NetworkBloc::getNetworkDataWithCache() {
    m_cancelled = false;
    // All loads share one set of timers, so those of an earlier load are stopped before new ones
    // start.
    m_timeouts->cancelAll();
    emitState(NetworkShowLoading{});
    // The first callback answers a cancel, the second the time-out. The time-out leaves
    // m_cancelled alone, so a fresh answer that arrives later still replaces the cached list.
    m_timeouts->startCoordinatedTimeouts(
        [this] {
            // Hidden before the fallback, which may wait up to ten seconds for the daemon.
            emitState(NetworkHideLoading{});
            cacheFallback(Failure::errorMessage(QStringLiteral("Operation cancelled by user")));
        },
        [this] {
            emitState(NetworkHideLoading{});
            cacheFallback(Failure::errorMessage(QStringLiteral("Operation timed out")));
        });

    whenDone(m_facade.getNetworksWithCache(), this, [this](Result<CachedNetworkResponse> answer) {
        if (m_cancelled) return;
        // The timers cover only the network request; the account request below runs without them.
        m_timeouts->cancelAll();
        // The account list is asked for only after the network answer, and that answer is held in
        // the lambda until the account request ends, whether it succeeds or fails.
        whenDone(
            m_facade.getListAccount(), this,
            [this, answer = std::move(answer)](Result<ListAccountResponse> accounts) {
                try {
                    if (const auto *list = std::get_if<ListAccountResponse>(&accounts)) {
                        // A failed, missing or empty account list leaves the stored accounts as
                        // they were.
                        if (list->data && !list->data->empty())
                            m_preferences.saveUserAccounts(*list->data);
                    }
                    // Comes before the cancel check, so a cancel during the account request still
                    // takes the overlay away.
                    emitState(NetworkHideLoading{});
                    if (m_cancelled) return;
                    if (const Failure *failure = failureOf(answer)) {
                        cacheFallback(*failure);
                        return;
                    }
                    const auto &list = std::get<CachedNetworkResponse>(answer);
                    // An answer without a response is shown as an empty list, not as a failure.
                    const NetworkResponse response = list.response.value_or(NetworkResponse{});
                    // Both conditions are needed: a cached answer with no recorded failure is
                    // published as an ordinary list, since there is no reason text to show with
                    // it.
                    if (list.isFromCache && list.failure) {
                        emitState(NetworkListWithCacheState{response.data, responseUser(response),
                                                            true, fallbackText(*list.failure)});
                    } else {
                        emitState(NetworkListState{response.data, responseUser(response)});
                    }
                } catch (const std::exception &e) {
                    qCWarning(lcNetworkBloc) << "load failed:" << e.what();
                    m_timeouts->cancelAll();
                    // The exception may have come after the first hide, so listeners must accept a
                    // second one.
                    emitState(NetworkHideLoading{});
                    if (!m_cancelled)
                        cacheFallback(
                            Failure::errorMessage(QStringLiteral("Network operation failed")));
                }
            });
    });
}

// Unlike cacheFallback this neither asks the daemon nor looks at m_cancelled: a cancel with an
// empty cache does publish `withoutCache`.
void NetworkBloc::plainFallback(const QString &cachedText, const Failure &withoutCache) {
    if (auto cached = m_preferences.cachedNetworks()) {
        emitState(NetworkListWithCacheState{cached->data, responseUser(*cached), true, cachedText});
    } else {
        emitState(NetworkFailure{withoutCache});
    }
}

// Both kinds load in the same way and part only once the answer is there; no account request is
// made here.
void NetworkBloc::getPlainNetworkData(PlainLoad kind) {
    m_cancelled = false;
    m_timeouts->cancelAll();
    emitState(NetworkShowLoading{});
    auto failed = [](const char *text) { return Failure::errorMessage(QString::fromUtf8(text)); };
    m_timeouts->startCoordinatedTimeouts(
        [this, failed] {
            emitState(NetworkHideLoading{});
            plainFallback(QStringLiteral("Operation cancelled by user - showing cached data"),
                          failed("Operation cancelled and no cached data available"));
        },
        [this, failed] {
            emitState(NetworkHideLoading{});
            plainFallback(QStringLiteral("Operation timed out - showing cached data"),
                          failed("Operation timed out and no cached data available"));
        });

    whenDone(m_facade.getNetworks(), this, [this, kind, failed](Result<NetworkResponse> answer) {
        if (m_cancelled) return;
        m_timeouts->cancelAll();
        try {
            emitState(NetworkHideLoading{});
            if (const auto *response = std::get_if<NetworkResponse>(&answer)) {
                if (kind == PlainLoad::initial) {
                    // The loaded data is dropped: the initial load only tells the listener to ask
                    // for the list again.
                    emitState(ReCollectNetworkList{});
                } else {
                    emitState(NetworkListState{response->data, responseUser(*response)});
                }
                return;
            }
            const Failure failure = std::get<Failure>(answer);
            // A failed list load goes through the fallback that refreshes the vyn ids; the initial
            // load shows the cache as stored.
            if (kind == PlainLoad::list) {
                cacheFallback(failure);
            } else {
                plainFallback(fallbackText(failure), failure);
            }
        } catch (const std::exception &e) {
            qCWarning(lcNetworkBloc) << "load failed:" << e.what();
            emitState(NetworkHideLoading{});
            plainFallback(QStringLiteral("Network operation failed - showing cached data"),
                          failed("Network operation failed and no cached data available"));
        }
    });
}
