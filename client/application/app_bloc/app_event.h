#pragma once
#include <QString>
#include <variant>

struct GetConfig {
    bool operator==(const GetConfig &) const = default;
    QString toString() const { return QStringLiteral("AppEvent.getConfig()"); }
};
struct ChangeLanguagePressed {
    QString localeCode;
    bool operator==(const ChangeLanguagePressed &) const = default;
    QString toString() const {
        return QStringLiteral("AppEvent.changeLanguagePressed(localeCode: %1)").arg(localeCode);
    }
};
// Nothing sends it today; the shell hides the global overlay on its state.
struct ZelvordTimeOutEvent {
    bool operator==(const ZelvordTimeOutEvent &) const = default;
};

using AppEvent = std::variant<GetConfig, ChangeLanguagePressed, ZelvordTimeOutEvent>;
