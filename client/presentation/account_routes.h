#pragma once
// Defines the routes of the account and multi-factor screens (sign-in, sign-up and its user
// agreement, e-mail verification, MFA settings, the single sign-on completion) on the shell's
// shared machines. The shell's route table owns it, beside its own screens' routes.
class AppWidget;
struct AccountDeps;

void defineAccountRoutes(AppWidget &shell);
// The same on machines of the caller's own (the tests').
void defineAccountRoutes(const AccountDeps &deps);
