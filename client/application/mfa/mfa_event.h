/*
 * Value types for the multi-factor requests, one struct per request, closed into the variant
 * MfaEvent that MfaBloc::onEvent takes. Several structs hold the same strings and differ only in
 * type, so the chosen alternative, not the data, says which request is meant. Defaulted equality
 * makes single events and the whole variant comparable field by field.
 */
#pragma once
#include <QString>
#include <optional>
#include <variant>

// What the multi-factor screens, the sign-in form and the single sign-on completion ask of the
// one MfaBloc, in the order in which the machine registers their handlers.
struct EnableAuthenticatorAppByUserId {
    QString authenticatorId, verificationCode;
    bool operator==(const EnableAuthenticatorAppByUserId &) const = default;
};
// The fields are all QString, so a positional initialiser with two of them swapped still compiles;
// keep the order id, verification code, access code at each place that builds one.
struct EnableAuthenticatorApp {
    QString authenticatorId, verificationCode, accessCode;
    bool operator==(const EnableAuthenticatorApp &) const = default;
};
struct VerifyAuthenticatorApp {
    QString verificationCode;
    bool operator==(const VerifyAuthenticatorApp &) const = default;
};
struct VerifyAuthenticatorAppByAccessCode {
    QString verificationCode, accessCode;
    bool operator==(const VerifyAuthenticatorAppByAccessCode &) const = default;
};
// Each code is optional on its own: nullopt means that no code of that kind was given, and
// equality keeps it apart from a code that is present but empty.
struct LoginByAccessCode {
    QString accessCode;
    std::optional<QString> appAuthCode, smsAuthCode, emailAuthCode;
    bool operator==(const LoginByAccessCode &) const = default;
};
struct SendSMSVerificationEvent {
    QString phoneNumber;
    bool operator==(const SendSMSVerificationEvent &) const = default;
};
struct VerifySmsMFA {
    QString phoneNumber, verificationCode;
    bool operator==(const VerifySmsMFA &) const = default;
};
struct EnableSmsMFA {
    QString phoneNumber, verificationCode, accessCode;
    bool operator==(const EnableSmsMFA &) const = default;
};
struct EnableSmsMFAByUserId {
    QString phoneNumber, verificationCode;
    bool operator==(const EnableSmsMFAByUserId &) const = default;
};
// Same content as SendSMSVerificationEvent; the separate type lets the answer come back as
// SendSMSCodeVerificationWhileLoginState instead of SendSMSCodeVerificationState.
struct SendSMSVerificationFromLoginEvent {
    QString phoneNumber;
    bool operator==(const SendSMSVerificationFromLoginEvent &) const = default;
};
// Each switch has three values: true, false and nullopt for not mentioned. {true, nullopt,
// nullopt} and {true, false, false} are therefore different events.
struct DisableMFAEvent {
    std::optional<bool> disableAppAuth, disableSmsAuth, disableEmailAuth;
    bool operator==(const DisableMFAEvent &) const = default;
};
struct GenerateAuthenticatorApp {
    QString email;
    bool operator==(const GenerateAuthenticatorApp &) const = default;
};
struct MFASettingEvent {
    bool operator==(const MFASettingEvent &) const = default;
};
// screenName and type travel with the event but never reach the request.
struct SendEmailVerificationCode {
    QString email, screenName, type;
    bool operator==(const SendEmailVerificationCode &) const = default;
};
struct CheckEmailVerificationCode {
    QString email, code;
    bool operator==(const CheckEmailVerificationCode &) const = default;
};
struct EnableEmailMFAEvent {
    bool operator==(const EnableEmailMFAEvent &) const = default;
};

using MfaEvent =
    std::variant<EnableAuthenticatorAppByUserId, EnableAuthenticatorApp, VerifyAuthenticatorApp,
                 VerifyAuthenticatorAppByAccessCode, LoginByAccessCode, SendSMSVerificationEvent,
                 VerifySmsMFA, EnableSmsMFA, EnableSmsMFAByUserId,
                 SendSMSVerificationFromLoginEvent, DisableMFAEvent, GenerateAuthenticatorApp,
                 MFASettingEvent, SendEmailVerificationCode, CheckEmailVerificationCode,
                 EnableEmailMFAEvent>;
