#pragma once
#include <string>

#include "domain/core/json_record.h"

// Asks for an e-mail code; the type is text: "1001" for sign-up, "1002" for a password reset.
struct VerificationRequest {
    std::string email;
    std::string type;

    Json toJson() const { return Json{{"email", email}, {"type", type}}; }
};
