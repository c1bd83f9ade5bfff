/*
 * Gathers the sign-in inputs in one variant whose alternatives the handler tells apart by type.
 */
#pragma once
#include <QString>
#include <variant>

#include "domain/auth/value_objects.h"

// What the sign-in form tells its machine.
struct EmailChanged {
    QString email;  // as typed
    bool operator==(const EmailChanged &) const = default;
};
struct PasswordChanged {
    QString password;  // as typed
    bool operator==(const PasswordChanged &) const = default;
};
// Carries values that are already built: the handler tests their validity but does not trim them
// again.
struct SignInEmailAndPasswordPressed {
    EmailAddress emailAddress;
    Password password;
    bool operator==(const SignInEmailAndPasswordPressed &) const = default;
};
struct RememberMe {
    bool value = false;
    bool operator==(const RememberMe &) const = default;
};

using SignInEvent =
    std::variant<EmailChanged, PasswordChanged, SignInEmailAndPasswordPressed, RememberMe>;
