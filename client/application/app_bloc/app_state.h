#pragma once
#include <QString>
#include <variant>

// The two themes; the dark one is the program's, the light one is used only when the stored
// preference asks for it.
enum class AppTheme { dark, light };

inline QString themeName(AppTheme theme) {
    return theme == AppTheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

struct InitialAppState {
    QString locale = QStringLiteral("en");
    AppTheme themeData = AppTheme::dark;
    bool operator==(const InitialAppState &) const = default;
    QString toString() const {
        return QStringLiteral("AppState.initial(locale: %1, themeData: %2)")
            .arg(locale, themeName(themeData));
    }
};
struct ZelvordTimeOutState {
    bool operator==(const ZelvordTimeOutState &) const = default;
    QString toString() const { return QStringLiteral("AppState.zelvordTimeOut()"); }
};

using AppState = std::variant<InitialAppState, ZelvordTimeOutState>;
