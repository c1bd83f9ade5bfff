#pragma once
#include "domain/core/value_object.h"

// Typed entries of the account forms, validated the moment they change. The input is taken
// as it stands: the state machines trim before they construct.
class EmailAddress final : public ValueObject {
  public:
    explicit EmailAddress(const QString &input) : ValueObject(validateEmailAddress(input)) {}
};

class Password final : public ValueObject {
  public:
    explicit Password(const QString &input) : ValueObject(validatePassword(input)) {}
};

class ConfirmPassword final : public ValueObject {
  public:
    ConfirmPassword(const QString &password, const QString &confirmPassword)
        : ValueObject(validateConfirmPassword(password, confirmPassword)) {}
};

class VerificationCode final : public ValueObject {
  public:
    explicit VerificationCode(const QString &input)
        : ValueObject(validateVerificationCode(input)) {}
};
