/*
 * Defines the new-password form's inputs as value structs joined in one variant, so a handler can
 * choose its branch by type; the namespace keeps names such as PasswordChanged apart from the
 * sign-in struct of the same name.
 */
#pragma once
#include <QString>
#include <variant>

namespace new_password {
struct PasswordChanged {
    QString password;
    bool operator==(const PasswordChanged &) const = default;
};
// Brings both entries together, because a ConfirmPassword is built from the pair.
struct ConfirmPasswordChanged {
    QString password;
    QString confirmPassword;
    bool operator==(const ConfirmPasswordChanged &) const = default;
};
struct ObscurePassword {
    bool value = true;
    bool operator==(const ObscurePassword &) const = default;
};
struct ObscureConfirmPassword {
    bool value = true;
    bool operator==(const ObscureConfirmPassword &) const = default;
};
struct SubmitPressed {
    QString emailAddress;
    QString code;
    bool operator==(const SubmitPressed &) const = default;
};
struct IsPasswordValidEvent {
    bool isPasswordValid = false;
    bool operator==(const IsPasswordValidEvent &) const = default;
};
}  // namespace new_password

using NewPasswordEvent =
    std::variant<new_password::PasswordChanged, new_password::ConfirmPasswordChanged,
                 new_password::ObscurePassword, new_password::ObscureConfirmPassword,
                 new_password::SubmitPressed, new_password::IsPasswordValidEvent>;
