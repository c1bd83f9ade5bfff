#pragma once
#include <optional>

#include "domain/auth/value_objects.h"
#include "domain/core/result.h"

// The first step of a password reset: only the address. The screen sends nothing itself, so
// isSubmitting and authOption keep their first values.
struct ChangePasswordState {
    EmailAddress emailAddress{QString()};
    bool isSubmitting = false;
    bool showErrorMessage = false;
    std::optional<Result<Unit>> authOption;

    bool operator==(const ChangePasswordState &) const = default;

    static ChangePasswordState initial() { return ChangePasswordState{}; }
};
