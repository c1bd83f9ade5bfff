#pragma once
#include <QString>

// Element identifiers (objectName) that the screens set so that automated runs find them.
namespace WidgetKeys {
inline const QString networkList = QStringLiteral("networkList");
inline const QString networkNoData = QStringLiteral("networkNoData");
inline const QString networkDetailView = QStringLiteral("networkDetailView");
inline const QString systemSettingView = QStringLiteral("systemSettingView");
inline const QString listTilePrivacy = QStringLiteral("listTilePrivacy");
inline const QString listTileTerms = QStringLiteral("listTileTerms");
inline const QString inputSignInEmail = QStringLiteral("inputSignInEmail");
inline const QString inputSignInPassword = QStringLiteral("inputSignInPassword");
inline const QString btnSignIn = QStringLiteral("btnSignIn");
inline const QString inputSignUpEmail = QStringLiteral("inputSignUpEmail");
inline const QString inputSignUpPassword = QStringLiteral("inputSignUpPassword");
inline const QString inputSignUpConfirmPassword = QStringLiteral("inputSignUpConfirmPassword");
inline const QString btnSignUp = QStringLiteral("btnSignUp");
inline const QString inputCode = QStringLiteral("inputCode");
inline const QString btnVerifyCode = QStringLiteral("btnVerifyCode");
inline const QString inputNewPassword = QStringLiteral("inputNewPassword");
inline const QString inputNewConfirmPassword = QStringLiteral("inputNewConfirmPassword");
inline const QString btnNewPassword = QStringLiteral("btnNewPassword");
inline const QString inputChangePasswordEmail = QStringLiteral("inputChangePasswordEmail");
inline const QString btnChangePassword = QStringLiteral("btnChangePassword");
// The rows of the account list carry this prefix and their index from 0.
inline const QString keySwitchAccountItem = QStringLiteral("keySwitchAccountItem_");
// The rows of the change-language list carry this prefix and their index.
inline const QString languageRowPrefix = QStringLiteral("languageRow");
}  // namespace WidgetKeys
