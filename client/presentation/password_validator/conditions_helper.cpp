/*
 * Keeps the rule table and updates it from test results. The caller fills it first, then stores
 * each result it gets back and passes it in again with the next check.
 */
#include "presentation/password_validator/conditions_helper.h"

#include "presentation/password_validator/zelvor_password_validator.h"

#include <QLineEdit>

void ConditionsHelper::setSelectedCondition() {
    m_conditions.clear();
    for (const char *rule : ZelvorPasswordValidator::kRules)
        m_conditions.emplace_back(QString::fromLatin1(rule), false);
}

// An unchanged result leaves the table alone. The first call has no last result, so its outcome is
// written even when it is false. A rule text not in the table changes nothing.
std::optional<bool> ConditionsHelper::checkCondition(int count, const Test &test,
                                                     const QLineEdit *controller,
                                                     const QString &rule,
                                                     std::optional<bool> lastResult) {
    if (count < 1) return std::nullopt;
    const bool result = test(controller->text(), count);
    if (lastResult && *lastResult == result) return lastResult;
    for (auto &entry : m_conditions) {
        if (entry.first == rule) entry.second = result;
    }
    return result;
}

int ConditionsHelper::metCount() const {
    int met = 0;
    for (const auto &entry : m_conditions) met += entry.second ? 1 : 0;
    return met;
}
