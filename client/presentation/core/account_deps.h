#pragma once
// What the account and multi-factor screens work with: the account facade, the machines the
// shell shares for the whole run, the daemon binding and the clock of their countdowns.
class IAuthFacade;
class SignInBloc;
class SsoLoginBloc;
class MfaBloc;
class Zelvord;
class Clock;

struct AccountDeps {
    IAuthFacade &auth;
    SignInBloc &signIn;
    SsoLoginBloc &sso;
    MfaBloc &mfa;
    Zelvord &zelvord;
    Clock &clock;
};
