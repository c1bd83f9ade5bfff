#pragma once
#include <QString>
#include <variant>

struct CodeChanged {
    QString value;
    bool operator==(const CodeChanged &) const = default;
};
// `email` goes to the cloud exactly as the opening screen passed it.
struct SendVerificationCode {
    QString email, screenName, type;
    bool operator==(const SendVerificationCode &) const = default;
};
struct CheckVerificationCode {
    bool operator==(const CheckVerificationCode &) const = default;
};

using VerificationEvent = std::variant<CodeChanged, SendVerificationCode, CheckVerificationCode>;
