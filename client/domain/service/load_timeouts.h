#pragma once
// The time-out and the user's cancel of the network list's loads, as the list machine drives
// them; the time-out manager of the outer layer provides them.
#include <functional>

class LoadTimeouts {
  public:
    virtual ~LoadTimeouts() = default;
    // Restarts the load's time-out; the callbacks replace those of the load before.
    virtual void startCoordinatedTimeouts(std::function<void()> onCancel,
                                          std::function<void()> onTimeout) = 0;
    // Stops the pending time-out; the callbacks stay.
    virtual void cancelAll() = 0;
    // Stops the time-out and runs the cancel callback.
    virtual void triggerCancel() = 0;
};
