#pragma once
// What the widget tests share: a QApplication (offscreen unless the run picks a platform, as
// the Xvfb runs do), private XDG folders, and running the event loop until something holds.
#include <QString>
#include <chrono>
#include <functional>

bool spinUntil(const std::function<bool()> &done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
