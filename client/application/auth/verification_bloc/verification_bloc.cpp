/*
 * Sends a verification code and checks the typed one, keeping both steps in a single state. A send
 * has to be answered before a check, because only its answer stores the address that the check
 * uses.
 */
#include "application/auth/verification_bloc/verification_bloc.h"

void VerificationBloc::onEvent(const VerificationEvent &event) {
    VerificationState next = state();
    if (const auto *e = std::get_if<CodeChanged>(&event)) {
        next.verificationCode = VerificationCode(e->value.trimmed());
        next.authOption.reset();
        emitState(std::move(next));
    } else if (const auto *e = std::get_if<SendVerificationCode>(&event)) {
        next.isSubmitting = true;
        next.authOption.reset();
        emitState(std::move(next));
        // Copied for the rebuild, which may run after the event is gone.
        const QString trimmed = e->email.trimmed();
        const QString screenName = e->screenName;
        awaitThen(m_facade.sendVerificationCode(
                      VerificationRequest{e->email.toStdString(), e->type.toStdString()}),
                  [trimmed, screenName](VerificationState current, Result<Unit> result) {
                      // Stored whether the send succeeded or failed; authOption holds which it
                      // was.
                      current.emailAddress = trimmed;
                      current.screenName = screenName;
                      current.isSubmitting = false;
                      current.showErrorMessage = false;
                      current.authOption = std::move(result);
                      return current;
                  });
    } else if (!next.verificationCode.isValid()) {
        // A check with an invalid code ends here, without a request.
        next.isSubmitting = false;
        next.showErrorMessage = true;
        next.authOption.reset();
        emitState(std::move(next));
    } else {
        const CheckVerificationCodeRequest request{
            next.emailAddress.toStdString(), next.verificationCode.getOrCrash().toStdString()};
        next.isSubmitting = true;
        next.authOption.reset();
        emitState(std::move(next));
        awaitThen(m_facade.checkVerificationCode(request),
                  [](VerificationState current, Result<Unit> result) {
                      current.isCodeVerified = true;
                      current.isSubmitting = false;
                      current.showErrorMessage = false;
                      current.authOption = std::move(result);
                      return current;
                  });
    }
}
