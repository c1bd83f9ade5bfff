#pragma once
// What every facade operation answers: a Failure or its value.
#include <variant>

#include "domain/core/failure.h"

// The value of an operation that succeeds without one.
struct Unit {
    bool operator==(const Unit &) const = default;
};

template <class T>
using Result = std::variant<Failure, T>;

template <class T>
bool isFailure(const Result<T> &result) {
    return std::holds_alternative<Failure>(result);
}

// The failure of a result, or nothing when it holds a value.
template <class... Ts>
const Failure *failureOf(const std::variant<Failure, Ts...> &result) {
    return std::get_if<Failure>(&result);
}
