#pragma once
#include <optional>

#include "domain/auth/value_objects.h"
#include "domain/core/result.h"

struct NewPasswordState {
    Password password{QString()};
    ConfirmPassword confirmPassword{QString(), QString()};
    bool isSubmitting = false;
    bool showErrorMessage = false;
    bool obscurePassword = true;
    bool obscureConfirmPassword = true;
    // The outcome of the last reset call.
    std::optional<Result<Unit>> authOption;
    // The verdict of the password rules panel.
    bool isPasswordValid = false;

    bool operator==(const NewPasswordState &) const = default;

    static NewPasswordState initial() { return NewPasswordState{}; }
};
