#pragma once
#include <string>

#include "domain/network/network_data.h"

// The cloud's network-configuration reply, and the value cached per user and account.
struct NetworkResponse {
    NetworkData data;
    bool succeeded = false;
    std::int64_t code = 0;
    std::string message;
    JText userId;

    using IsJsonRecord = void;
    template <class S, class V>
    static void fields(S &s, const V &v) {
        v("data", s.data);
        v.required("succeeded", s.succeeded);
        v.required("code", s.code);
        v.required("message", s.message);
        v("userId", s.userId);
    }
    ZELVOR_MAP_CODEC(NetworkResponse)

    // Decodes the text, which must hold a JSON object. Throws JsonTypeError.
    static NetworkResponse fromJson(const std::string &text);

    // An absent user id equals the empty one: the cache sets it, the cloud does not.
    bool operator==(const NetworkResponse &other) const;
};
