/*
 * Reads and saves the settings record through the account facade and publishes the outcome as a
 * state. Both paths pass their answer through shown(), which chooses the record to display and
 * puts the device's own update switch on it. m_fromCloud, written before shown() is called, is
 * what a later failure falls back to.
 */
#include "application/system_setting/system_setting_bloc.h"

#include "domain/core/async.h"

namespace {

const QString kCheckAutoUpdate = QStringLiteral("checkAutoUpdate");

QString optionText(const std::optional<Result<SystemSetting>> &option) {
    if (!option) return QStringLiteral("null");
    if (const Failure *f = failureOf(*option)) return f->toString();
    return std::get<SystemSetting>(*option).toString();
}

}  // namespace

QString SystemSettingState::toString() const {
    return QStringLiteral("SystemSettingState(systemSetting: %1, settingOption: %2, isLoading: %3)")
        .arg(systemSetting.toString(), optionText(settingOption), isLoading ? "true" : "false");
}

void SystemSettingBloc::onEvent(const SystemSettingEvent &event) {
    if (std::holds_alternative<GetSystemSetting>(event)) {
        getSystemSetting();
    } else if (const auto *update = std::get_if<UpdateSystemSetting>(&event)) {
        updateSystemSetting(*update);
    } else {
        autoUpdate(std::get<AutoUpdateSetting>(event).autoUpdate);
    }
}

// The fresh record wins, then the last one kept from the cloud, then the defaults. The update
// switch is always replaced by the stored one: nothing stored or "true" gives on, any other text
// gives off.
SystemSetting SystemSettingBloc::shown(const Result<SystemSetting> &answer,
                                       const std::optional<QString> &stored) const {
    SystemSetting record;
    if (const auto *fresh = std::get_if<SystemSetting>(&answer)) {
        record = *fresh;
    } else {
        record = m_fromCloud.value_or(SystemSetting::defaults());
    }
    record.checkAutoUpdate = !stored || *stored == QStringLiteral("true");
    return record;
}

void SystemSettingBloc::getSystemSetting() {
    SystemSettingState loading = state();
    loading.isLoading = true;
    emitState(loading);
    const auto stored = m_preferences.value(kCheckAutoUpdate);
    // Read before the request, so the answer is judged by whether a user was signed in when it was
    // asked for.
    const bool signedIn = m_preferences.value(QStringLiteral("userId")).has_value();
    whenDone(m_facade.getSystemSetting(), this,
             [this, stored, signedIn](Result<SystemSetting> answer) {
                 // A successful answer without a signed-in user is shown but not kept as the
                 // cloud's record.
                 const bool fromCloud = signedIn && !isFailure(answer);
                 if (fromCloud) m_fromCloud = std::get<SystemSetting>(answer);
                 SystemSettingState next = state();
                 // Must run before the next line moves `answer` away.
                 next.systemSetting = shown(answer, stored);
                 next.settingOption = std::move(answer);
                 next.isLoading = false;
                 // Once true it stays true, so a later failed read does not take it back.
                 next.cloudSettingsLoaded = next.cloudSettingsLoaded || fromCloud;
                 emitState(std::move(next));
             });
}

void SystemSettingBloc::updateSystemSetting(const UpdateSystemSetting &event) {
    const auto userId = m_preferences.value(QStringLiteral("userId"));
    const auto stored = m_preferences.value(kCheckAutoUpdate);
    // Without an edited record the one on display is saved. A stored user id replaces the id in
    // the record; without one the record's own id is sent.
    SystemSetting record = event.edited.value_or(state().systemSetting);
    if (userId) record.userId = userId->toStdString();
    whenDone(m_facade.updateSystemSetting(record), this,
             [this, stored](Result<SystemSetting> answer) {
                 const bool saved = !isFailure(answer);
                 if (saved) m_fromCloud = std::get<SystemSetting>(answer);
                 SystemSettingState next = state();
                 next.cloudSettingsLoaded = next.cloudSettingsLoaded || saved;
                 next.systemSetting = shown(answer, stored);
                 next.settingOption = std::move(answer);
                 next.isLoading = false;
                 emitState(std::move(next));
             });
}

void SystemSettingBloc::autoUpdate(bool value) {
    // The switch is stored on the device and shown at once, with no request to the cloud.
    m_preferences.save(kCheckAutoUpdate, value);
    SystemSettingState next = state();
    next.systemSetting.checkAutoUpdate = value;
    emitState(std::move(next));
}
