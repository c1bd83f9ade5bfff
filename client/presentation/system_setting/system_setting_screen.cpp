/*
 * Stacks an app bar over the settings form and gives both the same parent, the screen. The screen
 * owns the bloc and the form only borrows it by reference.
 */
#include "presentation/system_setting/system_setting_screen.h"

#include <QVBoxLayout>

#include "application/system_setting/system_setting_bloc.h"
#include "presentation/common/localization/translations.h"
#include "presentation/core/zc_app_bar.h"
#include "presentation/injection.h"
#include "presentation/system_setting/system_setting_form/system_setting_form.h"

SystemSettingScreen::SystemSettingScreen(std::unique_ptr<SystemSettingBloc> bloc, QWidget *parent)
    : QWidget(parent), m_bloc(bloc ? std::move(bloc) : getIt().create<SystemSettingBloc>()) {
    setObjectName(QStringLiteral("systemSettingScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new ZelvorAppBar(localizedText(QStringLiteral("drawer_system_setting_tab")),
                                       ZelvorAppBar::Options{}, this));
    column->addWidget(new SystemSettingForm(*m_bloc, this), 1);
}

// Members go before QWidget deletes its children, so m_bloc is already gone when the form is
// destroyed; the form's destructor must not touch it.
SystemSettingScreen::~SystemSettingScreen() = default;
