/*
 * Maps multi-factor events to facade calls and publishes a uniform sequence: loading shown,
 * loading hidden, then one result state. The visitor picks the call by event type and hands run
 * the future together with a small function that turns the answer into the state to publish.
 * Several results also carry the input they belong to, such as the typed code or phone number,
 * because states here replace one another instead of adding up. Two events make no call and go
 * through notOffered.
 */
#include "application/mfa/mfa_bloc.h"

#include "domain/core/async.h"

// Takes a call that has already been started and a function from its answer to the closing state.
// A failed answer takes the same path as a good one, since the result type carries both.
template <class T, class Final>
void MfaBloc::run(QFuture<T> call, Final final) {
    // A second call begun while loading is still the current state publishes no second show, as
    // the two are equal; its answer still brings its own hide and result.
    emitState(MFAShowLoading{});
    whenDone(std::move(call), this, [this, final = std::move(final)](T result) {
        // Standing between two results, this also lets an equal result be published again, for
        // example when the same wrong code is refused twice.
        emitState(MFAHideLoading{});
        emitState(final(std::move(result)));
    });
}

// Publishes the same three-state sequence as run, but completes it before add returns, so
// listeners must be connected before the event is added.
void MfaBloc::notOffered(const QString &verificationCode) {
    // No screen sends these two events and the cloud has no call that checks an authenticator
    // code by itself (a sign-in sends it with the access code), so they end at once, without a
    // request, in the state the authenticator code screen understands.
    emitState(MFAShowLoading{});
    emitState(MFAHideLoading{});
    emitState(EnableAppMFAState{
        Failure::errorMessage(QStringLiteral("The authenticator code is checked when signing in")),
        verificationCode});
}

void MfaBloc::onEvent(const MfaEvent &event) {
    IMFAFacade &f = m_facade;
    std::visit(
        [&](const auto &e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, EnableAuthenticatorAppByUserId>) {
                // The code is captured by value, because the event may be gone when the answer
                // arrives.
                run(f.enableAuthenticatorAppByUserId(e.authenticatorId, e.verificationCode),
                    [code = e.verificationCode](Result<bool> r) -> MfaState {
                        return EnableAppMFAState{std::move(r), code};
                    });
            } else if constexpr (std::is_same_v<E, EnableAuthenticatorApp>) {
                // Ends in the same state type as the branch above, so a listener handles both ways
                // of enabling alike.
                run(f.enableAuthenticatorApp(e.accessCode, e.authenticatorId, e.verificationCode),
                    [code = e.verificationCode](Result<bool> r) -> MfaState {
                        return EnableAppMFAState{std::move(r), code};
                    });
            } else if constexpr (std::is_same_v<E, VerifyAuthenticatorApp>) {
                notOffered(e.verificationCode);
            } else if constexpr (std::is_same_v<E, VerifyAuthenticatorAppByAccessCode>) {
                notOffered(e.verificationCode);
            } else if constexpr (std::is_same_v<E, LoginByAccessCode>) {
                run(f.loginByAccessCode(e.accessCode, e.appAuthCode, e.emailAuthCode,
                                        e.smsAuthCode),
                    [](Result<User> r) -> MfaState { return LoginAccessCodeState{std::move(r)}; });
            } else if constexpr (std::is_same_v<E, SendSMSVerificationEvent>) {
                run(f.sendSMSVerificationCode(e.phoneNumber),
                    [phone = e.phoneNumber](Result<bool> r) -> MfaState {
                        return SendSMSCodeVerificationState{std::move(r), phone};
                    });
            } else if constexpr (std::is_same_v<E, VerifySmsMFA>) {
                run(f.checkSMSCodeMFA(e.phoneNumber, e.verificationCode),
                    [code = e.verificationCode, phone = e.phoneNumber](Result<bool> r) -> MfaState {
                        return VerifySmsMFAState{std::move(r), code, phone};
                    });
            } else if constexpr (std::is_same_v<E, EnableSmsMFA>) {
                run(f.enableSMSCodeMFAByAccessCode(e.accessCode, e.phoneNumber, e.verificationCode),
                    [code = e.verificationCode](Result<bool> r) -> MfaState {
                        return EnableSmsMFAState{std::move(r), code};
                    });
            } else if constexpr (std::is_same_v<E, EnableSmsMFAByUserId>) {
                run(f.enableSMSCodeMFAByUserId(e.phoneNumber, e.verificationCode),
                    [code = e.verificationCode](Result<bool> r) -> MfaState {
                        return EnableSmsMFAState{std::move(r), code};
                    });
            } else if constexpr (std::is_same_v<E, SendSMSVerificationFromLoginEvent>) {
                // Makes the same facade call as SendSMSVerificationEvent; only the result type
                // differs, which lets listeners tell the two requests apart.
                run(f.sendSMSVerificationCode(e.phoneNumber),
                    [phone = e.phoneNumber](Result<bool> r) -> MfaState {
                        return SendSMSCodeVerificationWhileLoginState{std::move(r), phone};
                    });
            } else if constexpr (std::is_same_v<E, DisableMFAEvent>) {
                run(f.disableMfa(e.disableAppAuth, e.disableEmailAuth, e.disableSmsAuth),
                    [e](Result<bool> r) -> MfaState {
                        // The order changes here: the call takes app, e-mail, SMS, while the state
                        // is filled with app, SMS, e-mail. Disabling only e-mail thus passes
                        // false, true, false to the call and false, false, true to the state.
                        return DisableMFAState{std::move(r), e.disableAppAuth, e.disableSmsAuth,
                                               e.disableEmailAuth};
                    });
            } else if constexpr (std::is_same_v<E, GenerateAuthenticatorApp>) {
                run(f.generateAppQRCode(e.email), [](Result<QrCodeDetail> r) -> MfaState {
                    return GenerateAppMFAState{std::move(r)};
                });
            } else if constexpr (std::is_same_v<E, MFASettingEvent>) {
                run(f.getMfaSetting(), [](Result<SettingData> r) -> MfaState {
                    return MFASettingState{std::move(r)};
                });
            } else if constexpr (std::is_same_v<E, SendEmailVerificationCode>) {
                run(f.sendVerificationCode(e.email), [](Result<Unit> r) -> MfaState {
                    return SendEmailCodeVerificationState{std::move(r)};
                });
            } else if constexpr (std::is_same_v<E, CheckEmailVerificationCode>) {
                run(f.checkVerificationCode(e.email, e.code),
                    [code = e.code](Result<Unit> r) -> MfaState {
                        return CheckEmailCodeVerificationState{std::move(r), code};
                    });
            } else {
                // An event type added to the variant without a branch of its own stops the build
                // here instead of silently enabling e-mail codes.
                static_assert(std::is_same_v<E, EnableEmailMFAEvent>);
                run(f.enableEmailMfa(),
                    [](Result<bool> r) -> MfaState { return EnableEmailMFAState{std::move(r)}; });
            }
        },
        event);
}
