#pragma once
#include <string>

#include "domain/core/json_record.h"

// The identity provider's answer, handed to sso-login.
struct SsoLoginRequest {
    std::string code;
    std::string state;

    Json toJson() const { return Json{{"code", code}, {"state", state}}; }
};
