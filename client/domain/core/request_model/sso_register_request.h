#pragma once
#include <string>

#include "domain/core/json_record.h"

// The identity provider's answer, handed to sso-register; the source type is always 1.
struct SsoRegisterRequest {
    std::string code;
    std::string state;
    std::int64_t sourceType = 1;

    Json toJson() const {
        return Json{{"code", code}, {"state", state}, {"sourceType", sourceType}};
    }
};
