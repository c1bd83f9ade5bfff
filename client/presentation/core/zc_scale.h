#pragma once
#include <QGuiApplication>
#include <QScreen>

#include "presentation/common/utils.h"

// Scaled sizes for the program's fixed 375 x 667 window at the screen's pixel ratio.
inline int zcScaled(double x) {
    const QScreen *screen = QGuiApplication::primaryScreen();
    const double ratio = screen ? screen->devicePixelRatio() : 1.0;
    return static_cast<int>(AppUtils::scaledSize(x, 375, 667, ratio) + 0.5);
}
