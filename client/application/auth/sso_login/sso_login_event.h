#pragma once
#include <QString>
#include <optional>
#include <variant>

// The single sign-on completion hands the identity provider's code and state to the cloud.
struct CallSsoApi {
    QString code;
    QString state;
    bool isLogin = true;
    std::optional<QString> invitationCode;
    int sourceType = 1;
    bool operator==(const CallSsoApi &) const = default;
};

using SsoLoginEvent = std::variant<CallSsoApi>;
