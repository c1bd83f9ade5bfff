#pragma once
// The rule table of the password panel: rule text -> met, in display order.
#include <QString>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QLineEdit;

class ConditionsHelper final {
  public:
    using Test = std::function<bool(const QString &, int)>;

    // Fills the table with the five rules, none met.
    void setSelectedCondition();

    // Runs `test` on the controller's text; writes a changed result under `rule`. A count
    // below 1 tests nothing.
    std::optional<bool> checkCondition(int count, const Test &test, const QLineEdit *controller,
                                       const QString &rule, std::optional<bool> lastResult);

    const std::vector<std::pair<QString, bool>> &conditions() const { return m_conditions; }
    int metCount() const;

  private:
    std::vector<std::pair<QString, bool>> m_conditions;
};
