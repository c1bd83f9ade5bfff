#pragma once
#include <optional>

#include "domain/auth/value_objects.h"
#include "domain/core/response_model/user.h"
#include "domain/core/result.h"

struct SignUpState {
    EmailAddress emailAddress{QString()};
    Password password{QString()};
    ConfirmPassword confirmPassword{QString(), QString()};
    bool isSubmitting = false;
    bool showErrorMessage = false;
    bool obscurePassword = true;
    bool obscureConfirmPassword = true;
    // The last sign-up press found the form complete: the form opens the verification screen.
    bool isFormValid = false;
    std::optional<Result<User>> authOption;
    bool isPasswordValid = false;  // the password rules panel's verdict

    static SignUpState initial() { return {}; }
    bool operator==(const SignUpState &) const = default;
};
