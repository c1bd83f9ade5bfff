#pragma once
#include <string>

#include "domain/core/json_record.h"

// The start of a single sign-on: where to send the user, and the state to expect back.
struct SsoInitResponse {
    std::string authorizationUrl;
    std::string state;

    bool operator==(const SsoInitResponse &) const = default;

    // Each text is empty when its key is missing or null; another type throws JsonTypeError.
    static SsoInitResponse fromJson(const Json &object) {
        JText url, st;
        json_record::Reader r(object);
        r("authorizationUrl", url);
        r("state", st);
        return SsoInitResponse{url.value_or(std::string()), st.value_or(std::string())};
    }
};
