#pragma once
#include <optional>
#include <variant>

#include "domain/auth/auth_facade.h"
#include "domain/auth/value_objects.h"

struct SignInFormState {
    bool operator==(const SignInFormState &) const = default;
};
struct EmailChangedState {
    EmailAddress emailAddress;
    bool operator==(const EmailChangedState &) const = default;
};
struct PasswordChangedState {
    Password password;
    bool operator==(const PasswordChangedState &) const = default;
};
// A sign-in was asked with an invalid value: the form validates from now on.
struct ShowErrorState {
    bool showError = true;
    bool operator==(const ShowErrorState &) const = default;
};
struct RememberMeState {
    bool rememberMe = false;
    bool operator==(const RememberMeState &) const = default;
};
struct SignInShowLoadingState {
    bool operator==(const SignInShowLoadingState &) const = default;
};
struct SignInHideLoadingState {
    bool operator==(const SignInHideLoadingState &) const = default;
};
// The outcome: a failure, a second-factor challenge or the signed-in user.
struct UserSignInState {
    std::optional<SignInResult> option;
    bool operator==(const UserSignInState &) const = default;
};

using SignInState =
    std::variant<SignInFormState, EmailChangedState, PasswordChangedState, ShowErrorState,
                 RememberMeState, SignInShowLoadingState, SignInHideLoadingState, UserSignInState>;
