/*
 * Wires the program's objects together in one container. Each registration stores a lambda that
 * builds one type, and the lambdas fetch the facades and the API client from the same container
 * when they run. Blocs are registered as factories, while the API client and the three facades are
 * lazy singletons that hold the shared side of the program. Storage, the clock and ZelvordImpl
 * come from static accessors instead, so replacing a registration does not replace those.
 */
#include "presentation/injection.h"

#include "application/app_bloc/app_bloc.h"
#include "application/auth/change_password_bloc/change_password_bloc.h"
#include "application/auth/new_password_bloc/new_password_bloc.h"
#include "application/auth/sign_in_bloc/sign_in_bloc.h"
#include "application/auth/sign_up_bloc/sign_up_bloc.h"
#include "application/auth/sso_login/sso_login_bloc.h"
#include "application/auth/switch_account/switch_account_bloc.h"
#include "application/auth/verification_bloc/verification_bloc.h"
#include "application/language/langauge_bloc.h"
#include "application/logout_bloc/logout_bloc.h"
#include "application/mfa/mfa_bloc.h"
#include "application/network/network_bloc.h"
#include "application/network_detail/network_detail_bloc.h"
#include "application/network_setting/network_setting_bloc.h"
#include "application/system_setting/system_setting_bloc.h"
#include "infrastructure/auth/auth_facade_impl.h"
#include "infrastructure/logs/cloud_logger.h"
#include "infrastructure/mfa/mfa_facade_impl.h"
#include "infrastructure/network/network_impl.h"
#include "presentation/common/cloud_api_client.h"
#include "presentation/common/localization/application.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/timeout_manager.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"

Injection &getIt() {
    // Built on the first call and empty until configureInjection has been run on it.
    static Injection container;
    return container;
}

void configureInjection(Injection &c) {
    // The lambdas copy this pointer, so the container must stay at the same address and outlive
    // every lambda it holds. Using the argument rather than getIt() lets a separate container be
    // configured without touching the global one.
    Injection *g = &c;
    c.registerFactory<AppBloc>(
        [] { return std::make_unique<AppBloc>(StorageManager::preferences()); });
    c.registerLazySingleton<CloudApiClient>([] { return ApiClientModule::apiClient(); });
    // Registered under LogTransport although a CloudLogger is built, so callers must ask for
    // LogTransport. The options are read from the settings on each run of the lambda, not once at
    // registration.
    c.registerFactory<LogTransport>(
        [] { return std::make_unique<CloudLogger>(CloudLogger::Options::fromSettings()); });
    c.registerFactory<LanguageBloc>([] {
        return std::make_unique<LanguageBloc>(Application::supportedLanguages(),
                                              StorageManager::preferences());
    });
    // Takes its API client and session values from the same sources as AuthFacadeImpl below; a
    // change to either source has to be made in both registrations.
    c.registerLazySingleton<MFAFacadeImpl>([g] {
        return std::make_unique<MFAFacadeImpl>(g->get<CloudApiClient>(),
                                               StorageManager::sessionValues());
    });
    // Unlike the other two facades, this one works with the preferences rather than the session
    // values. It also reaches ZelvordImpl through its static accessor, as NetworkBloc does, so the
    // two must be changed together to keep using one instance.
    c.registerLazySingleton<NetworkFacadeImpl>([g] {
        return std::make_unique<NetworkFacadeImpl>(g->get<CloudApiClient>(),
                                                   ZelvordImpl::instance(),
                                                   StorageManager::preferences(), Clock::system());
    });
    c.registerFactory<NetworkSettingBloc>(
        [g] { return std::make_unique<NetworkSettingBloc>(g->get<NetworkFacadeImpl>()); });
    c.registerLazySingleton<AuthFacadeImpl>([g] {
        return std::make_unique<AuthFacadeImpl>(g->get<CloudApiClient>(),
                                                StorageManager::sessionValues());
    });
    c.registerFactory<MfaBloc>([g] { return std::make_unique<MfaBloc>(g->get<MFAFacadeImpl>()); });
    // Each run makes a new TimeoutManager and hands over its ownership, so no two blocs share
    // timeouts. The manager and the bloc both get the system clock, which keeps their times
    // comparable; a substitute clock has to be passed in both places.
    c.registerFactory<NetworkBloc>([g] {
        return std::make_unique<NetworkBloc>(
            g->get<NetworkFacadeImpl>(), ZelvordImpl::instance(), StorageManager::preferences(),
            std::make_unique<TimeoutManager>(Clock::system()), Clock::system());
    });
    c.registerFactory<NetworkDetailBloc>(
        [g] { return std::make_unique<NetworkDetailBloc>(g->get<NetworkFacadeImpl>()); });
    c.registerFactory<SystemSettingBloc>([g] {
        return std::make_unique<SystemSettingBloc>(g->get<AuthFacadeImpl>(),
                                                   StorageManager::preferences());
    });
    c.registerFactory<LogoutBloc>(
        [g] { return std::make_unique<LogoutBloc>(g->get<AuthFacadeImpl>()); });
    // Needs both facades, so building it can also bring the API client and ZelvordImpl into being.
    c.registerFactory<SwitchAccountBloc>([g] {
        return std::make_unique<SwitchAccountBloc>(g->get<AuthFacadeImpl>(),
                                                   g->get<NetworkFacadeImpl>());
    });
    c.registerFactory<NewPasswordBloc>(
        [g] { return std::make_unique<NewPasswordBloc>(g->get<AuthFacadeImpl>()); });
    // Takes nothing from the container, hence the empty capture.
    c.registerFactory<ChangePasswordBloc>([] { return std::make_unique<ChangePasswordBloc>(); });
    c.registerFactory<SignInBloc>(
        [g] { return std::make_unique<SignInBloc>(g->get<AuthFacadeImpl>()); });
    c.registerFactory<SsoLoginBloc>(
        [g] { return std::make_unique<SsoLoginBloc>(g->get<AuthFacadeImpl>()); });
    c.registerFactory<SignUpBloc>(
        [g] { return std::make_unique<SignUpBloc>(g->get<AuthFacadeImpl>()); });
    c.registerFactory<VerificationBloc>(
        [g] { return std::make_unique<VerificationBloc>(g->get<AuthFacadeImpl>()); });
}

// Callers see only the interface, but the lookup uses the concrete type, the one that is
// registered. The reference outlives this call, so AuthFacadeImpl has to remain a singleton held
// by the container; it is valid only as long as the container is.
IAuthFacade &authFacade(Injection &container) {
    return container.get<AuthFacadeImpl>();
}
