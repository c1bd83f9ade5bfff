#pragma once
// The records of the daemon binding: what a native call is given and how its status reads.
#include <QString>
#include <cstdint>
#include <functional>
#include <string>

#include "domain/core/json_record.h"
#include "domain/service/zelvord.h"

struct CanConnectParams {
    std::string networkJson;
    std::string accountId;
    std::string userId;
    bool operator==(const CanConnectParams &) const = default;
};

struct SaveDeviceParams {
    std::string status;
    std::string version;
    std::string buildNumber;
    std::string userId;
    std::string accountId;
    std::string token;
    bool operator==(const SaveDeviceParams &) const = default;
};

struct RegisterMemberParams {
    std::string networkResponseJson;
    std::string userId;
    std::string token;
    bool operator==(const RegisterMemberParams &) const = default;
};

// The status envelope of every library reply; success is the message "success".
struct ZelvorNativeResponse {
    std::int64_t code = 0;
    std::string message;
    bool succeeded = false;

    using IsJsonRecord = void;
    bool operator==(const ZelvorNativeResponse &) const = default;
    template <class S, class V>
    static void fields(S &s, const V &v) {
        v.required("code", s.code);
        v.required("message", s.message);
        v.required("succeeded", s.succeeded);
    }
    // Parses a reply text; throws JsonTypeError unless it is an object whose "code" is an
    // integer, "message" a text and "succeeded" a boolean.
    static ZelvorNativeResponse fromJson(const std::string &reply);
    std::string toJson() const { return json_record::dump(json_record::write(*this)); }
};

// The message check of the replies that the user must hear about: reads the reply's status
// (throws JsonTypeError when it is none) and hands a message other than "success" to `show`.
ZelvorNativeResponse toastMessage(const std::string &reply,
                                  const std::function<void(const QString &)> &show);
