#pragma once
#include "application/core/bloc.h"
#include "application/mfa/mfa_event.h"
#include "application/mfa/mfa_state.h"
#include "domain/mfa/mfa_facade.h"

// The one state machine behind every multi-factor step. Each event gives MFAShowLoading, the
// facade call, MFAHideLoading and a final state carrying the call's result; overlapping events
// interleave their sequences.
class MfaBloc final : public Bloc<MfaEvent, MfaState> {
  public:
    explicit MfaBloc(IMFAFacade &facade, QObject *parent = nullptr)
        : Bloc(MfaInitial{}, parent), m_facade(facade) {}

  protected:
    void onEvent(const MfaEvent &event) override;

  private:
    // Show loading, wait for `call`, hide loading, then the final state made from the result.
    template <class T, class Final>
    void run(QFuture<T> call, Final final);
    // The two checks of an authenticator code on its own, which the cloud does not offer.
    void notOffered(const QString &verificationCode);

    IMFAFacade &m_facade;
};
