#pragma once
#include "application/auth/new_password_bloc/new_password_event.h"
#include "application/auth/new_password_bloc/new_password_state.h"
#include "application/core/bloc.h"
#include "domain/auth/auth_facade.h"

// The last step of a password reset: the new password twice, judged by the value objects and
// the rules panel, then sent with the address and the verified code.
class NewPasswordBloc final : public Bloc<NewPasswordEvent, NewPasswordState> {
  public:
    explicit NewPasswordBloc(IAuthFacade &facade, QObject *parent = nullptr)
        : Bloc(NewPasswordState::initial(), parent), m_facade(facade) {}

  protected:
    void onEvent(const NewPasswordEvent &event) override;

  private:
    void submit(const new_password::SubmitPressed &event);

    IAuthFacade &m_facade;
};
