#pragma once
// The account and multi-factor screens on the real facades and machines, against the loopback
// fake cloud and the fake daemon library, in a navigator of their own, with a fake clock for
// the countdowns. The screens other work owns (account picker, network list, change password)
// are stood in for by named pages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QTest>
#include <nlohmann/json.hpp>

#include "application/auth/sign_in_bloc/sign_in_bloc.h"
#include "application/auth/sso_login/sso_login_bloc.h"
#include "application/mfa/mfa_bloc.h"
#include "client_test_env.h"
#include "cloud_road.h"
#include "domain/config/settings.h"
#include "fake_clock.h"
#include "fake_cloud.h"
#include "infrastructure/auth/auth_facade_impl.h"
#include "infrastructure/mfa/mfa_facade_impl.h"
#include "presentation/account_routes.h"
#include "presentation/common/cloud_api_client.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/zelvor_ffi/zelvor_ffi_impl.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"
#include "presentation/core/account_deps.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zelvor_otp_text_field.h"

class AccountScreens : public ::testing::Test, protected CloudRoad {
  protected:
    AccountScreens() : CloudRoad(std::chrono::seconds(30)) {}
    void SetUp() override {
        Translations::load(QLocale(QStringLiteral("en")));
        StorageManager::open(QString(), QString());
        auth = std::make_unique<AuthFacadeImpl>(*client, StorageManager::sessionValues());
        mfaFacade = std::make_unique<MFAFacadeImpl>(*client, StorageManager::sessionValues());
        signIn = std::make_unique<SignInBloc>(*auth);
        sso = std::make_unique<SsoLoginBloc>(*auth);
        mfa = std::make_unique<MfaBloc>(*mfaFacade);
        // The account screens open each other by name, on this fixture's machines.
        defineAccountRoutes(deps());
        for (const QString &route : {Routes::switchAccount, Routes::network, Routes::changePassword,
                                     Routes::userAgreement})
            ScreenRoutes::define(route, [route](const QVariantMap &) {
                auto *page = new QWidget;
                page->setObjectName(route + QStringLiteral("StandIn"));
                return page;
            });
        navigator = std::make_unique<Navigator>();
        navigator->resize(375, 667);
        auto *home = new QWidget;
        home->setObjectName(QStringLiteral("home"));
        navigator->push(home);
        navigator->show();
    }
    void TearDown() override {
        navigator.reset();
        for (const QString &route :
             {Routes::switchAccount, Routes::network, Routes::changePassword, Routes::userAgreement,
              Routes::signIn, Routes::signUp, Routes::mfaSettings, Routes::verificationCode,
              Routes::ssoCallback})
            ScreenRoutes::remove(route);
        mfa.reset();
        sso.reset();
        signIn.reset();
        StorageManager::open(QString(), QString());
    }

    AccountDeps deps() { return AccountDeps{*auth, *signIn, *sso, *mfa, *zelvord, clock}; }
    QWidget *top() const { return navigator->top(); }
    QString topName() const { return top() ? top()->objectName() : QString(); }
    bool waitForTop(const QString &name,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return spinUntil([&] { return topName() == name; }, timeout);
    }

    static FakeCloud::Reply json(const std::string &body) {
        return {200, "application/json", body};
    }
    // Bodies of the requests to `path`, in order.
    std::vector<std::string> bodies(const std::string &path) const {
        std::vector<std::string> out;
        for (const auto &r : cloud.requests())
            if (r.path == path) out.push_back(r.body);
        return out;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto &r : cloud.requests()) out.push_back(r.path);
        return out;
    }
    // The texts of the message bars shown in the window.
    QStringList bars() const {
        QStringList out;
        for (QLabel *l : navigator->findChildren<QLabel *>(QStringLiteral("flushBarMessage")))
            out << l->text();
        for (QWidget *w : QApplication::topLevelWidgets())
            for (QLabel *l : w->findChildren<QLabel *>(QStringLiteral("flushBarMessage")))
                if (!out.contains(l->text())) out << l->text();
        return out;
    }
    // The message bars of both kinds on the window, however many share a text.
    int barCount() const {
        int n = 0;
        for (QWidget *w : QApplication::topLevelWidgets())
            for (const char *kind : {"flushBarError", "flushBarSuccess"})
                n += static_cast<int>(w->findChildren<QWidget *>(QLatin1String(kind)).size());
        return n;
    }
    // Takes the bars of earlier steps away, so that a wait sees new ones only.
    static void clearBars() {
        for (QWidget *w : QApplication::topLevelWidgets())
            for (const char *kind : {"flushBarError", "flushBarSuccess"})
                qDeleteAll(w->findChildren<QWidget *>(QLatin1String(kind)));
    }
    bool waitForBar(const QString &text) {
        return spinUntil([&] { return bars().contains(text); });
    }
    // Pastes a whole code into the shown page's code field.
    void enterCode(const QString &code) {
        auto *field = top()->findChild<ZelvorOTPTextField *>();
        ASSERT_NE(field, nullptr) << topName().toStdString();
        OtpBox *box = field->box(0);
        box->setFocus();
        QApplication::clipboard()->setText(code);
        QTest::keySequence(box, QKeySequence::Paste);
    }
    template <class W = QWidget>
    W *onTop(const QString &name) const {
        return top()->findChild<W *>(name);
    }
    void click(const QString &name) {
        auto *w = onTop(name);
        ASSERT_NE(w, nullptr) << name.toStdString() << " on " << topName().toStdString();
        QTest::mouseClick(w, Qt::LeftButton);
    }

    FakeClock clock;
    std::unique_ptr<AuthFacadeImpl> auth;
    std::unique_ptr<MFAFacadeImpl> mfaFacade;
    std::unique_ptr<SignInBloc> signIn;
    std::unique_ptr<SsoLoginBloc> sso;
    std::unique_ptr<MfaBloc> mfa;
    std::unique_ptr<Navigator> navigator;
};
