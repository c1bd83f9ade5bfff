#pragma once
// How every sign-in ends: the completion for a User, the routing of a second-factor challenge
// to its first screen, and the completion after the second factor.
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

// LoginAccessCodeState: a failure shows its text; a user is stored and the account picker
// becomes the only screen (no device report after a second factor).
void completeWithAccessCode(QWidget *context, const Result<User> &result);

}  // namespace SignInCompletion
