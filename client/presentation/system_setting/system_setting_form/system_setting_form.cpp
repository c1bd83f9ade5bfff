/*
 * Shows the system settings as switches and sends each change to the bloc as an event. Three
 * switches and the reset button work on the cloud record and stay disabled until it has loaded;
 * the update switch uses an event of its own and does not wait for it. The record is requested
 * when the form is first shown. Each state that comes back is written to the switches again, so
 * they follow the bloc and not the last click.
 */
#include "presentation/system_setting/system_setting_form/system_setting_form.h"

#include <QDebug>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "application/system_setting/system_setting_bloc.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/utils.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/zc_divider.h"
#include "presentation/core/zc_labelled_switch.h"

namespace {

// The box keeps 15 pixels free above and below the line. The alpha of 102 out of 255 makes the
// white 40 percent opaque.
QWidget *divider(QWidget *parent) {
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(10, 15, 10, 15);
    layout->addWidget(new ZelvorDivider(QColor(255, 255, 255, 102), box));
    return box;
}

QWidget *padded(QWidget *child, QWidget *parent) {
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(25, 0, 25, 0);
    layout->addWidget(child);
    return box;
}

// A setting that has no value is shown as on, the same value that resetDefaults writes.
bool shownOn(const JBool &value) {
    return value.value_or(true);
}

#if defined(Q_OS_MACOS) || defined(Q_OS_WIN)
// A constant instead of a preprocessor block around the switch keeps that code compiled on each
// platform, even where it never runs.
constexpr bool kHasUpdateCheck = true;
#else
constexpr bool kHasUpdateCheck = false;
#endif

}  // namespace

SystemSettingForm::SystemSettingForm(SystemSettingBloc &bloc, QWidget *parent)
    : QWidget(parent), m_bloc(bloc) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto *view = new QWidget(scroll);
    view->setObjectName(WidgetKeys::systemSettingView);
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(0);
    column->addSpacing(15);

    // The bloc's present state gives the switches their first positions, before the cloud record
    // has been requested.
    const SystemSetting &initial = m_bloc.state().systemSetting;
    // Each cloud switch passes a pointer to its own member of SystemSetting, so one helper can
    // edit whichever field the switch stands for.
    m_startUi = new ZelvorLabelledSwitched(
        localizedText(QStringLiteral("label_start_ui_at_login")), shownOn(initial.startUIAtLogin),
        [this](bool v) { changeCloudField(&SystemSetting::startUIAtLogin, v); }, view);
    m_startUi->setObjectName(QStringLiteral("switchStartUiAtLogin"));
    m_startDaemon = new ZelvorLabelledSwitched(
        localizedText(QStringLiteral("label_start_daemon_at_login")),
        shownOn(initial.startDaemonAtLogin),
        [this](bool v) { changeCloudField(&SystemSetting::startDaemonAtLogin, v); }, view);
    m_startDaemon->setObjectName(QStringLiteral("switchStartDaemonAtLogin"));
    m_incoming = new ZelvorLabelledSwitched(
        localizedText(QStringLiteral("label_allow_incoming_connections")),
        shownOn(initial.allowIncomingConnections),
        [this](bool v) { changeCloudField(&SystemSetting::allowIncomingConnections, v); }, view);
    m_incoming->setObjectName(QStringLiteral("switchAllowIncomingConnections"));

    column->addWidget(padded(m_startUi, view));
    column->addSpacing(15);
    column->addWidget(padded(m_startDaemon, view));
    column->addWidget(divider(view));
    column->addWidget(padded(m_incoming, view));
    column->addWidget(divider(view));
    if (kHasUpdateCheck) {
        m_autoUpdate = new ZelvorLabelledSwitched(
            localizedText(QStringLiteral("check_auto_update")), shownOn(initial.checkAutoUpdate),
            [this](bool v) {
                qDebug() << "value: " << v;
                // This value travels in its own event and not as part of the whole record, so it
                // can be changed before the cloud settings are in.
                m_bloc.add(AutoUpdateSetting{v});
            },
            view);
        m_autoUpdate->setObjectName(QStringLiteral("switchCheckAutoUpdate"));
        column->addWidget(padded(m_autoUpdate, view));
        column->addWidget(divider(view));
    }
    m_reset = new QPushButton(localizedText(QStringLiteral("button_reset_defaults")), view);
    m_reset->setObjectName(QStringLiteral("btnResetDefaults"));
    m_reset->setFlat(true);
    m_reset->setCursor(Qt::PointingHandCursor);
    m_reset->setStyleSheet(QStringLiteral(
        "QPushButton { font-size: 15px; border: none; background: transparent; padding: 6px 25px; }"
        "QPushButton:disabled { color: rgba(255, 255, 255, 90); }"));
    connect(m_reset, &QPushButton::clicked, this, &SystemSettingForm::resetDefaults);
    column->addWidget(m_reset, 0, Qt::AlignRight);
    column->addStretch();
    // The view is handed over once its layout is in place; QScrollArea needs the layout to be set
    // before setWidget to size the view properly.
    scroll->setWidget(view);
    outer->addWidget(scroll);

    // The redraw also follows a failure. A switch that the user has moved then returns to the
    // value the bloc still holds.
    m_bloc.listen(this, [this](const SystemSettingState &state) {
        if (state.settingOption) {
            if (const Failure *failure = failureOf(*state.settingOption))
                AppUtils::showFlushBar(this, AppUtils::failureText(*failure));
        }
        redraw(state);
    });
    redraw(m_bloc.state());
}

// Later shows do not request the record again; m_opened lets only the first one through.
void SystemSettingForm::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (m_opened) return;
    m_opened = true;
    m_bloc.add(GetSystemSetting{});
}

void SystemSettingForm::redraw(const SystemSettingState &state) {
    const SystemSetting &s = state.systemSetting;
    m_startUi->toggle()->setValue(shownOn(s.startUIAtLogin));
    m_startDaemon->toggle()->setValue(shownOn(s.startDaemonAtLogin));
    m_incoming->toggle()->setValue(shownOn(s.allowIncomingConnections));
    // The update switch is made only on platforms that have the check, so the pointer is tested
    // before use.
    if (m_autoUpdate) m_autoUpdate->toggle()->setValue(shownOn(s.checkAutoUpdate));
    // Until the cloud's record is in, a change would overwrite it with the defaults.
    for (QWidget *cloudControl :
         {static_cast<QWidget *>(m_startUi), static_cast<QWidget *>(m_startDaemon),
          static_cast<QWidget *>(m_incoming), static_cast<QWidget *>(m_reset)})
        cloudControl->setEnabled(state.cloudSettingsLoaded);
}

// The event carries the complete record, so the edit starts from a copy of the current one and
// replaces a single field. If startUIAtLogin has no value and startDaemonAtLogin is false, turning
// incoming connections off sends no value, false and false: showing an unset field as on does not
// write it.
void SystemSettingForm::changeCloudField(JBool SystemSetting::*field, bool value) {
    SystemSetting edited = m_bloc.state().systemSetting;
    edited.*field = value;
    m_bloc.add(UpdateSystemSetting{edited});
}

// Resetting takes two events, because the update check is set apart from the cloud record. The
// record starts as a copy of the current one, so fields other than the three set here keep their
// values.
void SystemSettingForm::resetDefaults() {
    m_bloc.add(AutoUpdateSetting{true});
    SystemSetting edited = m_bloc.state().systemSetting;
    edited.allowIncomingConnections = true;
    edited.startDaemonAtLogin = true;
    edited.startUIAtLogin = true;
    m_bloc.add(UpdateSystemSetting{edited});
}
