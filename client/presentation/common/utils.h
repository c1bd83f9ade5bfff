#pragma once
#include <QFuture>
#include <QString>

#include "presentation/common/http_types.h"

// The network road's helpers of AppUtils; the message bars and the rest join it with the screens.
class AppUtils {
  public:
    // The fixed user text for an error of the cloud HTTP client.
    static QString handleError(const HttpError &error);
    // Whether the reachability host (setting "cloud/reachabilityHost") resolves to an address.
    static QFuture<bool> hasNetwork();
};
