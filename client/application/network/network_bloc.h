#pragma once
#include <chrono>

#include <memory>
#include "application/core/bloc.h"
#include "application/network/network_event.h"
#include "application/network/network_state.h"

#include "domain/core/clock.h"
#include "domain/network/network_facade.h"
#include "domain/service/load_timeouts.h"
#include "domain/service/preferences.h"

class Zelvord;

// Drives the network list: loads the user's networks under a one-minute time-out that the
// user may cut short (`timeouts`), falls back to the cached list when a load fails, is cancelled or
// times out, refreshes the stored account list after each load, and passes the list items' connect
// reports and overlay requests on to the screen.
//
// Loads overlap: each event is handled as it comes, all loads share one `cancelled` mark and
// one TimeoutManager, and an earlier load still publishes its answer unless the mark is set.
class NetworkBloc final : public Bloc<NetworkEvent, NetworkState> {
  public:
    // How long a cached list waits for the daemon's connected vyn ids before it is shown.
    static constexpr std::chrono::milliseconds vynidRefreshTimeout{10000};

    NetworkBloc(INetworkFacade &facade, Zelvord &zelvord, Preferences &preferences,
                std::unique_ptr<LoadTimeouts> timeouts, Clock &clock = Clock::system(),
                QObject *parent = nullptr);
    ~NetworkBloc() override;

    // The fallback text of a failure: "... - showing cached data".
    static QString fallbackText(const Failure &failure);

  protected:
    void onEvent(const NetworkEvent &event) override;

  private:
    enum class PlainLoad { list, initial };

    void getNetworkDataWithCache();
    void getPlainNetworkData(PlainLoad kind);
    void cancelOperation();
    // The cache fallback: the cached list with fresh vyn ids, or the failure (held back while
    // the user's cancel stands).
    void cacheFallback(const Failure &failure);
    // The fallbacks of the plain loads: the cached list as it is, or `withoutCache`.
    void plainFallback(const QString &cachedText, const Failure &withoutCache);

    INetworkFacade &m_facade;
    Zelvord &m_zelvord;
    Preferences &m_preferences;
    Clock &m_clock;
    std::unique_ptr<LoadTimeouts> m_timeouts;
    bool m_cancelled = false;
};
