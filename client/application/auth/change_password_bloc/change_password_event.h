/*
 * Inputs of the reset's address step; submit carries no data because the bloc checks the address
 * already in its state.
 */
#pragma once
#include <QString>
#include <variant>

namespace change_password {
struct EmailChanged {
    QString email;
    bool operator==(const EmailChanged &) const = default;
};
struct SubmitPressed {
    bool operator==(const SubmitPressed &) const = default;
};
}  // namespace change_password

using ChangePasswordEvent =
    std::variant<change_password::EmailChanged, change_password::SubmitPressed>;
