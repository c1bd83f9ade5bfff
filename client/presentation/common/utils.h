#pragma once
#include <QFuture>
#include <QString>

#include "domain/core/failure.h"
#include "presentation/common/http_types.h"

class QWidget;

// The small static services every screen shares. The network road's helpers and the size
// rules build without widgets; the message bars, focus moves and the URL launcher are
// defined with the widgets (utils_widgets.cpp).
class AppUtils {
  public:
    // A floating bar at the bottom of `context`'s window for 3 seconds: red-marked for
    // errors, green-marked for successes.
    static void showFlushBar(QWidget *context, const QString &message);
    static void showSuccessFlushBar(QWidget *context, const QString &message);
    // Takes away at once the error bars on `context`'s window: a try that succeeds after
    // failed ones leaves none of their errors on screen.
    static void hideErrorFlushBars(QWidget *context);
    // Moves the keyboard focus from `current` to `next`.
    static void onFocusChange(QWidget *context, QWidget *current, QWidget *next);
    static bool isDesktop();
    // Opens the address in the system browser; fails with "Could not launch " + the address.
    static QFuture<void> launchInWebViewOrVC(const QString &url);

    // The text a screen shows for a failure: its own text, or the localised
    // "server_error_message" for a ServerError or an empty text.
    static QString failureText(const Failure &failure);

    // A scaled size: x * log2(W * H * R) / 18 for a layout area of W x H at device pixel
    // ratio R.
    static double scaledSize(double x, double width, double height, double ratio);
    // Portrait below 600 wide, or landscape below 600 high.
    static bool isMobileScreen(double width, double height);

    // The fixed user text for an error of the cloud HTTP client.
    static QString handleError(const HttpError &error);
    // Whether the reachability host (setting "cloud/reachabilityHost") resolves to an address.
    static QFuture<bool> hasNetwork();
};
