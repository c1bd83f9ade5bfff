// A test seam of the daemon's start: each step names itself here as it begins, and a test may
// hold the start there (or end the process there) through the hook. Without a hook it costs a
// check. The steps, in order: "tls-material" (within it "tls-keys", "tls-write <file>" for each
// file of the set, "tls-ready", "tls-move <file>" for each), "local-data", "log",
// "system-information", "listen".
#pragma once

#include <functional>
#include <string>

namespace zelvor {

using StartHook = std::function<void(const std::string &step)>;
// Set before the start, from the thread that starts.
void SetStartHook(StartHook hook);
void StartStep(const std::string &step);

}  // namespace zelvor
