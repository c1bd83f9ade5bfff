#pragma once
#include <QString>
#include <variant>

#include "domain/core/value_failure.h"

// A validation result: the accepted text or the failure.
using ValueResult = std::variant<ValueFailure, QString>;

ValueResult validateEmailAddress(const QString &input);
ValueResult validatePassword(const QString &input);
ValueResult validateConfirmPassword(const QString &password, const QString &confirmPassword);
ValueResult validateVerificationCode(const QString &input);
