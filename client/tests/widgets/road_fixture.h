#pragma once
// The screens on their real roads: a root navigator in a 375 x 667 window, the real facades
// and state machines over the loopback fake cloud and the fake daemon library, and the route
// table filled as the shell fills it. Screens of other parts of the program that these roads
// only open are stood in for by plain pages that record their arguments.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>
#include <memory>

#include "application/auth/switch_account/switch_account_bloc.h"
#include "application/logout_bloc/logout_bloc.h"
#include "application/network/network_bloc.h"
#include "cloud_road.h"
#include "fake_clock.h"
#include "fake_zelvord_calls.h"
#include "infrastructure/auth/auth_facade_impl.h"
#include "infrastructure/network/network_impl.h"
#include "presentation/common/cloud_api_client.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"
#include "presentation/core/screen_routes.h"

class RoadTest : public ::testing::Test, protected CloudRoad {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Stores a signed-in user as a sign-in does and makes him current.
    static void signIn(const char *userId, const char *email, const char *token,
                       const char *accountId);
    static QString stored(const char *key);
    // Texts of the message bars on the window: "flushBarError" or "flushBarSuccess".
    QStringList bars(const char *kind) const;
    // The page on top and the number of pages.
    QWidget *top() const { return navigator->top(); }
    int depth() const { return navigator->depth(); }
    // Pages closed with deleteLater go now (the tests run no event loop of their own).
    static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    // Opens the home page as the shell does.
    void openHome();

    FakeClock clock;
    std::unique_ptr<AuthFacadeImpl> auth;
    std::unique_ptr<NetworkFacadeImpl> networkFacade;
    std::unique_ptr<NetworkBloc> networkBloc;
    std::unique_ptr<LogoutBloc> logoutBloc;
    std::unique_ptr<SwitchAccountBloc> switchAccountBloc;
    std::unique_ptr<QWidget> window;
    Navigator *navigator = nullptr;
    int quits = 0;
    // What the stand-in pages were opened with, by route name.
    std::map<QString, std::vector<QStringList>> opened;
};
