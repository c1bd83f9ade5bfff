#pragma once
// The user's system settings as switches: three kept in the cloud, read and written through the
// screen's own SystemSettingBloc, and the device's own update check (macOS and Windows only).
#include <QWidget>
#include <memory>

#include "application/system_setting/system_setting_bloc.h"

class SystemSettingForm;

class SystemSettingScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SystemSettingScreen)

  public:
    // Without a machine of its own the screen asks the dependency container for one.
    explicit SystemSettingScreen(std::unique_ptr<SystemSettingBloc> bloc = nullptr,
                                 QWidget *parent = nullptr);
    ~SystemSettingScreen() override;

  private:
    std::unique_ptr<SystemSettingBloc> m_bloc;
};
