#pragma once
#include <stdexcept>

#include "domain/core/value_failure.h"

// Thrown by getOrCrash on a refused entry: a programming error, since callers check isValid.
// It names the kind of failure but never carries the refused text (it may be a password).
class UnexpectedValueError : public std::logic_error {
  public:
    explicit UnexpectedValueError(const ValueFailure &failure);
};
