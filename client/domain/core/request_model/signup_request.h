#pragma once
#include <string>

#include "domain/core/json_record.h"

// The body of sign-up and of password reset.
struct SignUpRequest {
    std::string email;
    std::string password;
    std::string verificationCode;

    Json toJson() const {
        return Json{
            {"email", email}, {"password", password}, {"verificationCode", verificationCode}};
    }
};
