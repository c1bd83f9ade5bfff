#pragma once
#include "domain/auth/logout_request.h"

// The side menu's sign-out: the single sign-on request it read from the store. The cloud call
// takes no argument, so the request travels no further than this event.
struct LogoutPress {
    LogoutRequest request;
    bool operator==(const LogoutPress &) const = default;
};

using LogoutEvent = LogoutPress;
