/*
 * Names the two requests of account switching; only the switch itself needs data.
 */
#pragma once
#include <QString>
#include <variant>

struct SwitchAccount {
    QString accountId;
    bool operator==(const SwitchAccount &) const = default;
};
struct GetAccountList {
    bool operator==(const GetAccountList &) const = default;
};

using SwitchAccountEvent = std::variant<SwitchAccount, GetAccountList>;
