/*
 * Lists what the sign-up form can report, from single edits to the two steps of registering. The
 * edits carry raw text, which the handler trims. The namespace prevents a clash with the sign-in
 * structs EmailChanged and PasswordChanged.
 */
#pragma once
#include <QString>
#include <variant>

namespace sign_up {
struct EmailChanged {
    QString email;
    bool operator==(const EmailChanged &) const = default;
};
struct PasswordChanged {
    QString password;
    bool operator==(const PasswordChanged &) const = default;
};
struct ConfirmPasswordChanged {
    QString password, confirmPassword;
    bool operator==(const ConfirmPasswordChanged &) const = default;
};
// The value is stored as given, so it is the wanted setting and not a toggle.
struct ObscurePassword {
    bool value = true;
    bool operator==(const ObscurePassword &) const = default;
};
struct ObscureConfirmPassword {
    bool value = true;
    bool operator==(const ObscureConfirmPassword &) const = default;
};
// Registers with the code the verification screen accepted.
struct SignUpCall {
    QString code;
    bool operator==(const SignUpCall &) const = default;
};
// Needs no data, since the handler judges the values already held in the state.
struct SignupPressed {
    bool operator==(const SignupPressed &) const = default;
};
struct IsPasswordValidEvent {
    bool isPasswordValid = false;
    bool operator==(const IsPasswordValidEvent &) const = default;
};
}  // namespace sign_up

using SignUpEvent =
    std::variant<sign_up::EmailChanged, sign_up::PasswordChanged, sign_up::ConfirmPasswordChanged,
                 sign_up::ObscurePassword, sign_up::ObscureConfirmPassword, sign_up::SignUpCall,
                 sign_up::SignupPressed, sign_up::IsPasswordValidEvent>;
