/*
 * Declares the settings form: state from the bloc is drawn by redraw, and changes to a cloud field
 * go through changeCloudField, which takes the field as a member pointer so one method serves them
 * all.
 */
#pragma once
#include <QWidget>

#include "application/system_setting/system_setting_state.h"

class SystemSettingBloc;
class ZelvorLabelledSwitched;
class QPushButton;

class SystemSettingForm final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SystemSettingForm)

  public:
    explicit SystemSettingForm(SystemSettingBloc &bloc, QWidget *parent = nullptr);

  protected:
    void showEvent(QShowEvent *event) override;

  private:
    void redraw(const SystemSettingState &state);
    // Writes one cloud field of the current record and asks for the save.
    void changeCloudField(JBool SystemSetting::*field, bool value);
    void resetDefaults();

    // Borrowed, not owned: the bloc must outlive every use the form makes of it.
    SystemSettingBloc &m_bloc;
    bool m_opened = false;
    ZelvorLabelledSwitched *m_startUi;
    ZelvorLabelledSwitched *m_startDaemon;
    ZelvorLabelledSwitched *m_incoming;
    // Null until a switch is made, so test it before use.
    ZelvorLabelledSwitched *m_autoUpdate = nullptr;
    QPushButton *m_reset;
};
