// The keys whose values are secrets, as the cloud, the local API, the key store and the engine
// start configuration spell them. Wherever a JSON document is shown (the log, the command-line
// client's output) their values are replaced by "***", at any depth.
#pragma once

#include <string_view>

namespace zelvor {

inline constexpr std::string_view kSecretKeys[] = {
    "password",
    "phoneNumber",
    "accessKeyId",
    "token",
    "channel-private-key",
    "ckc-private-key",
    "pqc-sign-private-key",
    "verificationCode",
    "accessCode",
    "emailAuthCode",
    "smsAuthCode",
    "appAuthCode",
    "channelPrivateKey",
    "ckcPrivateKey",
    "pqcSignPrivateKey",
    "data-private-key",
    "passcode",
    "accessToken",
    "refreshToken",
    "userToken",
    "ssoToken",
    "clientSecret",
};

inline bool IsSecretKey(std::string_view key) {
    for (std::string_view secret : kSecretKeys)
        if (key == secret) return true;
    return false;
}

}  // namespace zelvor
