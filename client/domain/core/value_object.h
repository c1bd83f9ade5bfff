#pragma once
#include <QHash>
#include <variant>

#include "domain/core/error.h"
#include "domain/core/value_validators.h"

// An entry validated when it was made: it holds the accepted text or the failure, never both.
class ValueObject {
  public:
    const ValueResult &value() const { return m_value; }
    bool isValid() const { return std::holds_alternative<QString>(m_value); }
    // The accepted text; throws UnexpectedValueError on a failure.
    QString getOrCrash() const {
        if (const auto *failure = std::get_if<ValueFailure>(&m_value))
            throw UnexpectedValueError(*failure);
        return std::get<QString>(m_value);
    }
    const ValueFailure *failure() const { return std::get_if<ValueFailure>(&m_value); }

    bool operator==(const ValueObject &) const = default;

  protected:
    explicit ValueObject(ValueResult value) : m_value(std::move(value)) {}

  private:
    ValueResult m_value;
};

inline size_t qHash(const ValueObject &o, size_t seed = 0) {
    if (const auto *f = o.failure())
        return qHashMulti(seed, static_cast<int>(f->kind), f->failedValue);
    return qHash(std::get<QString>(o.value()), seed);
}
