#pragma once
// How every sign-in ends: the completion for a User and the routing of a second-factor
// challenge to its first screen (the completion after the second factor is the multi-factor
// screens' own).
#include "domain/core/response_model/mfa_response.h"
#include "domain/core/response_model/user.h"
#include "domain/core/result.h"
#include "presentation/core/account_deps.h"

class QWidget;

namespace SignInCompletion {

// Device report with status "2" (only with user id, account id and token), the user stored
// and made current, then the account picker as the only screen.
void complete(QWidget *context, const User &user, Zelvord &zelvord);

// Opens the first screen the challenge asks for (or sends the login SMS). `replaceSelf`: the
// screens other than the e-mail code screen take `context`'s place. Answers whether anything
// was started.
bool routeMfa(QWidget *context, const MFAResponse &challenge, const AccountDeps &deps,
              bool replaceSelf);

// The login SMS has been sent: the SMS code screen with the challenge's facts.
void openPhoneNumberCode(QWidget *context, const MFAResponse &challenge, const AccountDeps &deps,
                         bool replaceSelf);

}  // namespace SignInCompletion
