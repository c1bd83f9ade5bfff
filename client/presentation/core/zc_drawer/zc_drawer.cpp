/*
 * Shows a side menu whose rows depend on the stored sign-in, beside a shade that closes it, and
 * runs the sign-out. redraw() reads the stored email and rebuilds the rows, so they show what was
 * stored at that moment. A sign-out is a chain of asynchronous steps: the connected networks are
 * listed and disconnected one by one, the device is reported, and the logout request goes to the
 * bloc. The bloc's state comes back to onLogoutState(), which clears the session and opens the
 * network page. m_signingOut is set for the whole of that chain.
 */
#include "presentation/core/zc_drawer/zc_drawer.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "application/logout_bloc/logout_bloc.h"
#include "domain/config/settings.h"
#include "domain/core/async.h"
#include "domain/service/zelvord.h"
#include "presentation/check_updates/check_updates.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/package_info.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/utils.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zc_drawer_item.h"
#include "presentation/core/zc_loader.h"
#include "presentation/core/zc_scale.h"

Q_LOGGING_CATEGORY(lcDrawer, "zelvor.drawer")

namespace {

const QColor kAccent = QColor::fromRgba(0xFF61E3A7);

// An unreadable store is logged and then looks the same as a missing value, so callers need no
// exception handling of their own.
std::optional<QString> stored(const char *key) {
    try {
        return StorageManager::readData(QString::fromLatin1(key));
    } catch (const StorageError &e) {
        qCWarning(lcDrawer) << "unreadable preference:" << e.what();
        return std::nullopt;
    }
}

// A missing value stays missing and is not turned into an empty text.
JText storedText(const char *key) {
    const auto value = stored(key);
    if (!value) return std::nullopt;
    return value->toStdString();
}

// The vyn ids of a connected-list reply; none when it is not a successful list. An entry whose
// "vynid" is not a whole number is skipped: nothing can be disconnected by it.
std::vector<std::int32_t> connectedVynids(const std::string &reply) {
    std::vector<std::int32_t> ids;
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // tests for.
    const Json parsed = Json::parse(reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return ids;
    const auto succeeded = parsed.find("succeeded");
    const auto data = parsed.find("data");
    // Only the JSON boolean true counts as success; the string "true" or the number 1 gives an
    // empty list.
    if (succeeded == parsed.end() || *succeeded != true || data == parsed.end() ||
        !data->is_array())
        return ids;
    for (const Json &entry : *data) {
        if (!entry.is_object() || !entry.contains("vynid")) continue;
        const Json &vynid = entry["vynid"];
        // The id may come as a string or as a number: "42" and 42 both give 42, while "4x" and 4.5
        // leave ok false and are skipped.
        bool ok = false;
        int value = 0;
        if (vynid.is_string()) {
            value = QString::fromStdString(vynid.get<std::string>()).toInt(&ok);
        } else if (vynid.is_number_integer()) {
            const auto wide = vynid.get<std::int64_t>();
            // The range is tested on the 64-bit value because the cast below would change a larger
            // one: 3000000000 is above 2147483647, so it is skipped and its cast value never used.
            ok = wide >= INT32_MIN && wide <= INT32_MAX;
            value = static_cast<int>(wide);
        }
        if (ok) {
            ids.push_back(value);
        } else {
            qCWarning(lcDrawer) << "connected list entry without a usable vyn id skipped";
        }
    }
    return ids;
}

class Scrim final : public QWidget {
  public:
    Scrim(std::function<void()> onTap, QWidget *parent)
        : QWidget(parent), m_onTap(std::move(onTap)) {
        setObjectName(QStringLiteral("drawerScrim"));
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QStringLiteral("QWidget#drawerScrim { background: rgba(0,0,0,51); }"));
    }

  protected:
    void mouseReleaseEvent(QMouseEvent *e) override {
        // The tap counts on release and only inside the shade, so dragging out of it before
        // letting go cancels the tap.
        if (rect().contains(e->position().toPoint()) && m_onTap) m_onTap();
    }

  private:
    std::function<void()> m_onTap;
};

}  // namespace

ZelvorDrawer::ZelvorDrawer(std::function<bool()> isDrawerOpen, std::function<void()> closeDrawer,
                           Deps deps, QWidget *parent)
    : QWidget(parent),
      m_isDrawerOpen(std::move(isDrawerOpen)),
      m_closeDrawer(std::move(closeDrawer)),
      m_deps(std::move(deps)),
      m_scrim(new Scrim([this] { m_closeDrawer(); }, this)),
      m_panel(new QWidget(this)),
      m_shadow(new QGraphicsDropShadowEffect(m_panel)) {
    setObjectName(QStringLiteral("zelvorDrawer"));
    m_panel->setObjectName(QStringLiteral("drawerPanel"));
    m_panel->setAttribute(Qt::WA_StyledBackground);
    m_panel->setStyleSheet(QStringLiteral("QWidget#drawerPanel { background: #1C1C1E; }"));
    m_shadow->setBlurRadius(24);
    m_shadow->setOffset(0, 0);
    m_panel->setGraphicsEffect(m_shadow);
    auto *panelLayout = new QVBoxLayout(m_panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(m_panel);
    scroll->setObjectName(QStringLiteral("drawerScroll"));
    // The panel stands apart from the page beneath in a grey of its own.
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea#drawerScroll, QWidget#qt_scrollarea_viewport, QWidget#drawerList"
        " { background: #1C1C1E; }"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *list = new QWidget(scroll);
    list->setObjectName(QStringLiteral("drawerList"));
    m_rows = new QVBoxLayout(list);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    scroll->setWidget(list);
    panelLayout->addWidget(scroll);
    // Subscribed once here, not per sign-out, so states also arrive that this menu did not ask
    // for; onLogoutState() filters them.
    m_deps.logoutBloc.listen(this, [this](const LogoutState &state) { onLogoutState(state); });
    redraw();
}

void ZelvorDrawer::resizeEvent(QResizeEvent *) {
    m_scrim->setGeometry(rect());
    const bool mobile = AppUtils::isMobileScreen(width(), height());
    // The panel takes 68 or 40 percent of the width in whole pixels: 375 on a mobile screen gives
    // 255, and 1200 on a larger one gives 480. The multiplication comes first, as 68 / 100 in
    // integers would be 0.
    m_panel->setGeometry(0, 0, width() * (mobile ? 68 : 40) / 100, height());
}

void ZelvorDrawer::redraw() {
    // The email alone decides whether the menu counts as signed in; a missing, empty or unreadable
    // one means signed out.
    m_email = stored("userEmail").value_or(QString());
    m_signedIn = !m_email.isEmpty();
    updateShadow();
    rebuildRows();
}

void ZelvorDrawer::updateShadow() {
    // The effect stays installed and only its colour changes. The open state is read at this
    // moment, so this has to run again after the drawer opens or closes.
    m_shadow->setColor(m_isDrawerOpen() ? kAccent : QColor(Qt::transparent));
}

// Empties the layout and builds all the rows anew, since which rows exist and what they say depend
// on the sign-in and the language.
void ZelvorDrawer::rebuildRows() {
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        // A row may be running its own tap: it goes once that is done.
        if (QWidget *w = item->widget()) {
            // Deletion waits for the event loop, so the old row is hidden now to keep it from
            // showing among the new ones.
            w->hide();
            w->deleteLater();
        }
        // takeAt() hands over the layout item but does not delete it. The closing stretch has no
        // widget, and its item is freed here too.
        delete item;
    }
    QWidget *list = m_rows->parentWidget();

    auto *header = new QWidget(list);
    header->setObjectName(QStringLiteral("drawerHeader"));
    auto *headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(zcScaled(14), zcScaled(24), zcScaled(14), 0);
    auto *headerRow = new QHBoxLayout;
    auto *logo = new QLabel(header);
    logo->setPixmap(QIcon(QStringLiteral(":/assets/img/app_logo.svg")).pixmap(40, 40));
    headerRow->addWidget(logo);
    auto *name = new QLabel(localizedText(QStringLiteral("app_name")), header);
    name->setStyleSheet(QStringLiteral("color: white; font-size: 20px; font-weight: 400;"));
    headerRow->addWidget(name, 1);
    headerColumn->addLayout(headerRow);
    headerColumn->addSpacing(zcScaled(12));
    auto *line = new QWidget(header);
    line->setFixedHeight(1);
    line->setAttribute(Qt::WA_StyledBackground);
    line->setStyleSheet(QStringLiteral("background: rgba(255,255,255,128);"));
    headerColumn->addWidget(line);
    m_rows->addWidget(header);

    // Rows appear in the order of these calls. The key becomes the row's object name, and the icon
    // is a file name under the image resource path.
    auto add = [this, list](const char *key, const QString &label, const char *icon,
                            std::function<void()> onTap) {
        auto *row = new ZelvorDrawerItem(label, QStringLiteral(":/assets/img/%1").arg(icon),
                                         std::move(onTap), list);
        row->setObjectName(QLatin1String(key));
        row->setCursor(Qt::PointingHandCursor);
        m_rows->addWidget(row);
    };
    auto text = [](const char *key) { return localizedText(QLatin1String(key)); };
    auto push = [this](QWidget *screen) {
        // make() returns null for a name without a route; the tap then opens nothing.
        if (screen) NavigationHelper::push(this, screen);
    };

    // One row serves both states: signed in, it shows the email and a tap only closes the menu;
    // signed out, it leads to the sign-in screen.
    add("drawerProfile", m_signedIn ? m_email : text("drawer_signin_tab"), "profile_icon.svg",
        [this, push] {
            m_closeDrawer();
            if (!m_signedIn) push(ScreenRoutes::make(Routes::signIn));
        });
    if (m_signedIn) {
        add("drawerSwitchUser", QStringLiteral("Switch User"), "switch_icon.svg", [this, push] {
            push(ScreenRoutes::make(Routes::userSwitching));
            m_closeDrawer();
        });
        add("drawerSwitchAccount", text("switch_account"), "profile_icon.svg", [this, push] {
            // The close action travels as a copy in the route's arguments, so the opened screen
            // can close this menu without knowing it.
            push(ScreenRoutes::make(Routes::switchAccount, routeWithOnClose(m_closeDrawer)));
            m_closeDrawer();
        });
    }
    // Nothing is pushed here: closing the menu uncovers the page beneath it.
    add("drawerNetworks", text("drawer_networks_tab"), "network_icon.svg",
        [this] { m_closeDrawer(); });
    add("drawerSystemSetting", text("drawer_system_setting_tab"), "settings_icon.svg",
        [this, push] {
            m_closeDrawer();
            push(ScreenRoutes::make(Routes::systemSetting));
        });
    add("drawerLanguage", text("drawer_language_tab"), "change_language.svg", [this, push] {
        m_closeDrawer();
        push(ScreenRoutes::make(Routes::changeLanguage, routeWithOnClose(m_closeDrawer)));
    });
    add("drawerHelp", text("drawer_help_tab"), "help_icon.svg", [this] {
        m_closeDrawer();
        // The desktop opens the documentation in the system browser, without waiting for it.
        AppUtils::launchInWebViewOrVC(AppSettings::text(
            QStringLiteral("web/helpPage"), QStringLiteral("https://docs.zelvor.example/home")));
    });
    add("drawerAbout", text("drawer_about_tab"), "about_icon.svg", [this, push] {
        m_closeDrawer();
        push(ScreenRoutes::make(Routes::aboutUs));
    });
    add("drawerPrivacy", text("drawer_privacy_tab"), "privacy_terms.svg", [this, push] {
        m_closeDrawer();
        push(ScreenRoutes::make(Routes::privacyTerms));
    });
    if (m_signedIn) {
        add("drawerSetupMfa", QStringLiteral("Setup MFA"), "about_icon.svg",
            [push] { push(ScreenRoutes::make(Routes::mfaSettings)); });
    }
#if defined(Q_OS_MACOS) || defined(Q_OS_WIN)
    add("drawerCheckUpdate", text("check_update"), "check_updates.svg",
        [] { qCInfo(lcDrawer) << "update check with" << CheckUpdates::feedUrl(); });
#endif
    if (m_signedIn)
        add("drawerLogout", text("drawer_logout"), "logout_icon.svg", [this] { signOut(); });
    add("drawerQuit", text("drawer_quit_tab"), "quit_icon.svg", [this] {
        // Quitting disconnects nothing: the daemon keeps every network up.
        if (m_deps.quit) m_deps.quit();
    });
    // The stretch takes the spare height, which keeps the rows together at the top of a tall
    // panel.
    m_rows->addStretch();
}

void ZelvorDrawer::signOut() {
    // A second tap during a running sign-out is ignored, so the chain is not started twice.
    if (m_signingOut) return;
    ZelvorLoader::show(this);
    // The id is kept from the start of the sign-out, because the stored one may differ when the
    // answer arrives. With no stored id this holds an empty string, which still counts as set and
    // so still blocks a second tap.
    m_signingOut = stored("userId").value_or(QString());
    logout([this] {
        // The request is filled in only when the chain gets here, after the disconnects, so it
        // carries the values stored at that time.
        LogoutRequest request;
        request.realmName = "zelvor-sso";
        request.clientId = storedText("clientId");
        request.clientSecret = storedText("clientSecret");
        request.refreshToken = storedText("ssoToken");
        m_deps.logoutBloc.add(LogoutPress{request});
    });
}

// Disconnects the user's networks, then reports the device, then calls `done`. The user id is read
// before the disconnects, the account id and token after them.
void ZelvorDrawer::logout(std::function<void()> done) {
    const auto userId = stored("userId");
    auto report = [this, userId, done = std::move(done)] {
        const auto accountId = stored("accountId");
        const auto token = stored("userToken");
        // The report needs all three values; if one is missing it is left out and the sign-out
        // goes on.
        if (userId && accountId && token) {
            const PackageInfo package = PackageInfo::fromPlatform();
            // Not waited for: the sign-out goes on while the daemon takes the report.
            m_deps.zelvord.doSaveDeviceZelvord(
                "4", package.version.toStdString(), package.buildNumber.toStdString(),
                userId->toStdString(), accountId->toStdString(), token->toStdString());
        }
        done();
    };
    // Without a user id there is nothing to look up, so the disconnects are passed over. report()
    // then finds no id either and only calls `done`.
    if (!userId) {
        report();
        return;
    }
    disconnectAllNetwork(*userId, std::move(report));
}

void ZelvorDrawer::disconnectAllNetwork(const QString &userId, std::function<void()> done) {
    whenDone(m_deps.zelvord.getConnectedNetworkZelvord(userId.toStdString()), this,
             [this, userId, done = std::move(done)](std::string reply) mutable {
                 // A reply that is not a successful list gives no ids, so the next step calls
                 // `done` at once and the sign-out is not held up.
                 disconnectNext(userId, connectedVynids(reply), 0, std::move(done));
             });
}

// Disconnects one network per call and calls itself again from the answer. For the ids 7 and 9,
// step 0 sends 7, its answer starts step 1 with 9, and step 2 is past the end and calls `done`. An
// empty list calls `done` immediately.
void ZelvorDrawer::disconnectNext(QString userId, std::vector<std::int32_t> vynids,
                                  std::size_t next, std::function<void()> done) {
    if (next >= vynids.size()) {
        done();
        return;
    }
    const ZelvordNetwork network{userId.toStdString(), vynids[next]};
    // The callback holds its own copies because this call has returned by the time an answer comes
    // later. It is mutable so that the list and `done` can be moved on to the next step. The
    // answer is only logged, so an unsuccessful one does not stop the rest.
    whenDone(m_deps.zelvord.disconnectZelvord(network), this,
             [this, userId, vynids, next, done = std::move(done)](std::string answer) mutable {
                 qCDebug(lcDrawer).noquote()
                     << "Disconnecting all network " + QString::fromStdString(answer);
                 disconnectNext(userId, std::move(vynids), next + 1, std::move(done));
             });
}

void ZelvorDrawer::onLogoutState(const LogoutState &state) {
    // Only the menu that started this sign-out finishes it, so that the clean-up runs once.
    if (!state.isSubmitting || !m_signingOut) return;
    // Taking the id also clears the mark, so a further state returns at the test above and a new
    // sign-out can start.
    const QString userId = *std::exchange(m_signingOut, std::nullopt);
    ZelvorLoader::hide();
    // A state without an outcome only ends the wait: the stored session stays and no page is
    // opened.
    if (!state.logoutOption) return;
    // A failure is shown to the user but does not return: the local session is still cleared and
    // the page still changes.
    if (const Failure *failure = failureOf(*state.logoutOption)) {
        AppUtils::showFlushBar(
            this, failure->match(
                      [](const Failure::ServerError &) { return QStringLiteral("serverError"); },
                      [](const Failure::ErrorMessage &m) {
                          return m.errorMessage.isEmpty() ? QStringLiteral("Something went wrong")
                                                          : m.errorMessage;
                      }));
    }
    try {
        // A 401 reply to the sign-out call has already cleared this user and made the next one
        // current; that one stays signed in.
        if (userId.isEmpty()) {
            // No id was stored when the sign-out began, so there is no particular user to clear.
            StorageManager::clearUserSession();
        } else {
            StorageManager::clearUserSessionOf(userId);
        }
    } catch (const StorageError &e) {
        qCWarning(lcDrawer) << "clearing the sign-in failed:" << e.what();
    }
    // Reached after a failed request or clean-up as well. If no network route is defined, the
    // current page stays.
    if (QWidget *home = ScreenRoutes::make(Routes::network))
        NavigationHelper::pushAndRemoveUntil(this, home);
}
