#pragma once
#include <QString>
#include <utility>
#include <variant>

// The error side of every facade result: a facade answers a Failure or its value.
class Failure {
  public:
    struct ServerError {
        bool operator==(const ServerError &) const = default;
    };
    struct ErrorMessage {
        QString errorMessage;  // shown to the user as it stands
        bool operator==(const ErrorMessage &) const = default;
    };

    static Failure serverError() { return Failure(ServerError{}); }
    static Failure errorMessage(QString text) { return Failure(ErrorMessage{std::move(text)}); }

    // Two-way match: one handler per member.
    template <class OnServerError, class OnErrorMessage>
    auto match(OnServerError &&onServerError, OnErrorMessage &&onErrorMessage) const {
        if (const auto *m = std::get_if<ErrorMessage>(&m_value)) return onErrorMessage(*m);
        return onServerError(std::get<ServerError>(m_value));
    }

    QString toString() const;
    bool operator==(const Failure &) const = default;

  private:
    explicit Failure(std::variant<ServerError, ErrorMessage> value) : m_value(std::move(value)) {}
    std::variant<ServerError, ErrorMessage> m_value;
};
