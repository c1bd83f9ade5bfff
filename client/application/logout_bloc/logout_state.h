#pragma once
#include <QString>
#include <optional>

#include "domain/core/response_model/zelvor_response.h"
#include "domain/core/result.h"

// One record for the whole sign-out: isSubmitting turns true once the cloud has answered, and
// logoutOption then holds that answer.
struct LogoutState {
    QString accountId;
    QString userId;
    bool isSubmitting = false;
    bool showErrorMessage = false;
    std::optional<Result<ZelvorResponse>> logoutOption;

    bool operator==(const LogoutState &) const = default;

    static LogoutState initial() { return LogoutState{}; }
};
