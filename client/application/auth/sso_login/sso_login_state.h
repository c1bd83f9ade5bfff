/*
 * Records the progress and outcome of a single sign-on call.
 */
#pragma once
#include <optional>

#include "domain/auth/auth_facade.h"

struct SsoLoginFormState {
    bool isSubmitting = false;
    bool showErrorMessage = false;
    bool isToken = false;
    /* Empty until an answer arrives, and again while a new call runs. */
    std::optional<SignInResult> userOption;
    bool operator==(const SsoLoginFormState &) const = default;
};

using SsoLoginState = SsoLoginFormState;
