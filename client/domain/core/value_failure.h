#pragma once
#include <QString>

// Why a typed entry was refused, with the refused text.
struct ValueFailure {
    enum class Kind { invalidEmail, invalidPassword, passwordNotMatched, invalidCode };

    Kind kind;
    QString failedValue;

    static ValueFailure invalidEmail(QString v) { return {Kind::invalidEmail, std::move(v)}; }
    static ValueFailure invalidPassword(QString v) { return {Kind::invalidPassword, std::move(v)}; }
    static ValueFailure passwordNotMatched(QString v) {
        return {Kind::passwordNotMatched, std::move(v)};
    }
    static ValueFailure invalidCode(QString v) { return {Kind::invalidCode, std::move(v)}; }

    // "invalidEmail", ...: the variant's name, never the refused text.
    QString name() const;

    bool operator==(const ValueFailure &) const = default;
};
