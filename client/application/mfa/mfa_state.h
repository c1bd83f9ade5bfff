/*
 * Value types that MfaBloc publishes, closed into the variant MfaState. A request shows up as the
 * loading pair and then one result state, whose type tells a listener which kind of request was
 * answered. Some result states also repeat input, such as a phone number or a code, so a listener
 * need not remember what was sent. MfaInitial comes first in the variant and is what a
 * default-constructed MfaState holds.
 */
#pragma once
#include <QString>
#include <optional>
#include <variant>

#include "domain/core/response_model/user.h"
#include "domain/core/result.h"
#include "domain/mfa/mfa_settings.h"
#include "domain/mfa/qr_code_response/qr_code_detail.h"

// Every final state carries the facade's result (`option`): a Failure or the value; the
// listening screen decides what to show.
struct MfaInitial {
    bool operator==(const MfaInitial &) const = default;
};
struct MFAShowLoading {
    bool operator==(const MFAShowLoading &) const = default;
};
// Carries nothing that ties it to an event: with two requests under way, the first hide can arrive
// while the second call is still running.
struct MFAHideLoading {
    bool operator==(const MFAHideLoading &) const = default;
};
struct MFASettingState {
    Result<SettingData> option;
    bool operator==(const MFASettingState &) const = default;
};
// Result<bool> has three outcomes: a Failure, a value of true and a value of false. Finding no
// Failure does not yet mean that the answer was true.
struct EnableEmailMFAState {
    Result<bool> option;
    bool operator==(const EnableEmailMFAState &) const = default;
};
// The three switches have the same types and order as in DisableMFAEvent, nullopt included.
struct DisableMFAState {
    Result<bool> option;
    std::optional<bool> disableAppAuth, disableSmsAuth, disableEmailAuth;
    bool operator==(const DisableMFAState &) const = default;
};
struct GenerateAppMFAState {
    Result<QrCodeDetail> option;
    bool operator==(const GenerateAppMFAState &) const = default;
};
struct EnableAppMFAState {
    Result<bool> option;
    QString appVerificationCode;
    bool operator==(const EnableAppMFAState &) const = default;
};
struct LoginAccessCodeState {
    Result<User> option;
    bool operator==(const LoginAccessCodeState &) const = default;
};
// Unit holds no information, so here the absence of a Failure is the whole answer.
struct SendEmailCodeVerificationState {
    Result<Unit> option;
    bool operator==(const SendEmailCodeVerificationState &) const = default;
};
struct CheckEmailCodeVerificationState {
    Result<Unit> option;
    QString emailCode;
    bool operator==(const CheckEmailCodeVerificationState &) const = default;
};
struct SendSMSCodeVerificationState {
    Result<bool> option;
    QString phoneNumber;
    bool operator==(const SendSMSCodeVerificationState &) const = default;
};
struct SendSMSCodeVerificationWhileLoginState {
    Result<bool> option;
    QString phoneNumber;
    bool operator==(const SendSMSCodeVerificationWhileLoginState &) const = default;
};
// The code comes before the phone number here, while the VerifySmsMFA event has the phone number
// first. Both are QString, so copying the event's order into a positional initialiser compiles and
// swaps them.
struct VerifySmsMFAState {
    Result<bool> option;
    QString verificationCode, phoneNumber;
    bool operator==(const VerifySmsMFAState &) const = default;
};
struct EnableSmsMFAState {
    Result<bool> option;
    QString verificationCode;
    bool operator==(const EnableSmsMFAState &) const = default;
};

using MfaState =
    std::variant<MfaInitial, MFAShowLoading, MFAHideLoading, MFASettingState, EnableEmailMFAState,
                 DisableMFAState, GenerateAppMFAState, EnableAppMFAState, LoginAccessCodeState,
                 SendEmailCodeVerificationState, CheckEmailCodeVerificationState,
                 SendSMSCodeVerificationState, SendSMSCodeVerificationWhileLoginState,
                 VerifySmsMFAState, EnableSmsMFAState>;
