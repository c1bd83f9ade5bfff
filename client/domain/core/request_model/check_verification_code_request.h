/*
 * Builds a JSON body in which both keys are written, even when their texts are empty.
 */
#pragma once
#include <string>

#include "domain/core/json_record.h"

struct CheckVerificationCodeRequest {
    std::string email;
    std::string verificationCode;

    Json toJson() const { return Json{{"email", email}, {"verificationCode", verificationCode}}; }
};
