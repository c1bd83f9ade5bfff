#pragma once
#include <QFuture>
#include <QString>
#include <optional>

// The automatic update check. Only macOS and Windows have an update checker; on Linux the
// distribution's package manager updates the program, and no check exists.
class CheckUpdates {
  public:
    static constexpr int intervalSeconds = 86400;
    // The appcast feed (setting "updates/feedUrl").
    static QString feedUrl();
    // Whether the start-up work should start a check: on macOS and Windows only, and only when
    // the stored "checkAutoUpdate" is absent or "true".
    static bool shouldCheckAtStart(const std::optional<QString> &storedCheckAutoUpdate);
};
