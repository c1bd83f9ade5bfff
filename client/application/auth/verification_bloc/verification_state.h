/*
 * Describes the verification screen across sending and checking a code.
 */
#pragma once
#include <QString>
#include <optional>

#include "domain/auth/value_objects.h"
#include "domain/core/result.h"

struct VerificationState {
    bool isCodeVerified = false;  // a check has been answered, whatever the answer
    QString emailAddress;         // trimmed
    QString screenName;
    VerificationCode verificationCode{QString()};
    bool isSubmitting = false;
    bool showErrorMessage = false;
    // Outcome of the send or check answered last; emptied when either starts and when the code is
    // edited.
    std::optional<Result<Unit>> authOption;

    static VerificationState initial() { return {}; }
    bool operator==(const VerificationState &) const = default;
};
