#pragma once
// The domain's window on the stored sign-in: which user and account are current. The
// preference store, an outer service, provides it; the domain only asks.
#include <QString>
#include <optional>

class SessionValues {
  public:
    virtual ~SessionValues() = default;
    // The stored value of a session key ("userId", "accountId"), or nothing when none is
    // stored or the store cannot be read.
    virtual std::optional<QString> value(const QString &key) const = 0;
};
