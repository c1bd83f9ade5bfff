#pragma once
#include <optional>

#include "application/core/bloc.h"
#include "application/system_setting/system_setting_event.h"
#include "application/system_setting/system_setting_state.h"
#include "domain/auth/auth_facade.h"
#include "domain/service/preferences.h"

// The system settings screen's machine: reads and saves the user's settings through the
// account facade and keeps the device's automatic-update switch in the preference store.
//
// After a failed read or save it shows the last record the cloud gave (the defaults only when
// the cloud never gave one), so that the next change does not overwrite the cloud's values with
// switches the user never chose.
class SystemSettingBloc final : public Bloc<SystemSettingEvent, SystemSettingState> {
  public:
    SystemSettingBloc(IAuthFacade &facade, Preferences &preferences, QObject *parent = nullptr)
        : Bloc(SystemSettingState::initial(), parent),
          m_facade(facade),
          m_preferences(preferences) {}

  protected:
    void onEvent(const SystemSettingEvent &event) override;

  private:
    void getSystemSetting();
    void updateSystemSetting(const UpdateSystemSetting &event);
    void autoUpdate(bool value);
    // The record to show for a cloud answer, with the automatic-update switch from `stored`.
    SystemSetting shown(const Result<SystemSetting> &answer,
                        const std::optional<QString> &stored) const;

    IAuthFacade &m_facade;
    Preferences &m_preferences;
    std::optional<SystemSetting> m_fromCloud;
};
