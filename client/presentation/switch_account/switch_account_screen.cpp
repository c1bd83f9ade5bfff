/*
 * Lists the stored accounts and moves the session to the one that is tapped. Storage sits between
 * the bloc and the rows: an account reply is saved first, and the rows are then drawn from what
 * storage returns. The first show of the form requests the list, and a tap sends SwitchAccount.
 * When that succeeds, the token and account id are stored, the close callback runs and the network
 * list replaces the page stack. The screen class adds the title bar and, without a callback, the
 * "Skip" button.
 */
#include "presentation/switch_account/switch_account_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/utils.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zc_app_bar.h"
#include "presentation/core/zc_divider.h"
#include "presentation/core/zc_loader.h"
#include "presentation/switch_user/switch_user_tile.h"

Q_LOGGING_CATEGORY(lcSwitchAccount, "zelvor.switchaccount")

namespace {

// If the route yields no page, nothing happens and the current page stays.
void showHome(QWidget *context) {
    if (QWidget *home = ScreenRoutes::make(Routes::network))
        NavigationHelper::pushAndRemoveUntil(context, home);
}

// Stores a session value only when there is one: an empty token or id would leave a session
// that no call can use.
void storeIfPresent(const char *key, const JText &value) {
    if (value && !value->empty())
        StorageManager::saveData(QString::fromLatin1(key), QString::fromStdString(*value));
}

}  // namespace

SwitchAccountForm::SwitchAccountForm(SwitchAccountBloc &bloc, std::function<void()> closeCallback,
                                     QWidget *parent)
    : QWidget(parent), m_bloc(bloc), m_closeCallback(std::move(closeCallback)) {
    setObjectName(QStringLiteral("switchAccountForm"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *list = new QWidget(scroll);
    m_list = new QVBoxLayout(list);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(0);
    scroll->setWidget(list);
    column->addWidget(scroll);
    // The accounts stored earlier are drawn at once, so the list need not wait for the first
    // reply. Both calls need m_list, which is why they follow the layout code.
    m_bloc.listen(this, [this](const SwitchAccountState &state) { onState(state); });
    redrawFromStore();
}

// A widget gets a show event each time it appears again, for example after another page covered
// it. m_loaded limits the request to the first one.
void SwitchAccountForm::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (m_loaded) return;
    m_loaded = true;
    m_bloc.add(GetAccountList{});
}

// The layout also holds dividers and a final stretch. The stretch has no widget and a divider
// fails the cast, so only tiles remain, in display order: three accounts make six layout items and
// three results.
std::vector<SwitchUserTile *> SwitchAccountForm::rows() const {
    std::vector<SwitchUserTile *> tiles;
    for (int i = 0; i < m_list->count(); ++i)
        if (auto *tile = qobject_cast<SwitchUserTile *>(m_list->itemAt(i)->widget()))
            tiles.push_back(tile);
    return tiles;
}

void SwitchAccountForm::redrawFromStore() {
    try {
        // The accounts are assigned before the id. If only the second read throws, the new
        // accounts are drawn with the id known before.
        m_accounts = StorageManager::getUserAccounts();
        m_currentAccountId =
            StorageManager::readData(QStringLiteral("accountId")).value_or(QString());
    } catch (const StorageError &e) {
        // The rows drawn last stay.
        qCWarning(lcSwitchAccount) << "stored accounts unreadable:" << e.what();
    }
    // takeAt hands the layout item to the caller, so it is deleted here. The widget goes through
    // deleteLater because a redraw may be reached from a tile's own tap handler, which must finish
    // before its tile is destroyed.
    while (QLayoutItem *item = m_list->takeAt(0)) {
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    QWidget *list = m_list->parentWidget();
    for (std::size_t i = 0; i < m_accounts.size(); ++i) {
        const Account &account = m_accounts[i];
        const QString id = QString::fromStdString(account.accountId.value_or(""));
        // An account without an id is never marked as current; without the isEmpty test it would
        // match a missing stored id, as both read as empty. The tap handler copies the id because
        // the next redraw replaces m_accounts.
        auto *tile = new SwitchUserTile(
            QString::fromStdString(account.accountName.value_or("")), id,
            !id.isEmpty() && id == m_currentAccountId,
            [this, id] { m_bloc.add(SwitchAccount{id}); }, list);
        tile->setObjectName(WidgetKeys::keySwitchAccountItem + QString::number(i));
        // The line goes before each row but the first, so none is left above the list or below it.
        if (i > 0) m_list->addWidget(new ZelvorDivider(QColor(255, 255, 255, 38), list));
        m_list->addWidget(tile);
    }
    m_list->addStretch();
}

void SwitchAccountForm::onState(const SwitchAccountState &state) {
    if (std::holds_alternative<SwitchAccountShowLoadingState>(state)) {
        ZelvorLoader::show(this);
    } else if (std::holds_alternative<SwitchAccountHideLoadingState>(state)) {
        ZelvorLoader::hide();
    } else if (const auto *list = std::get_if<GetAccountListState>(&state)) {
        // A failed request returns early, leaving the stored accounts and the rows untouched.
        if (const Failure *failure = failureOf(list->option)) {
            AppUtils::showFlushBar(
                this,
                failure->match(
                    [](const Failure::ServerError &) { return QStringLiteral("serverError"); },
                    [](const Failure::ErrorMessage &m) {
                        return m.errorMessage.isEmpty()
                                   ? localizedText(QStringLiteral("server_error_message"))
                                   : m.errorMessage;
                    }));
            return;
        }
        const auto &reply = std::get<ListAccountResponse>(list->option);
        // A reply without data is saved as an empty list, which empties the rows too. Saving has
        // to come before the redraw, since the redraw reads only from storage.
        StorageManager::saveUserAccounts(reply.data.value_or(std::vector<Account>{}));
        redrawFromStore();
    } else if (const auto *switched = std::get_if<OnSwitchAccountState>(&state)) {
        if (const Failure *failure = failureOf(switched->authOption)) {
            AppUtils::showFlushBar(this, AppUtils::failureText(*failure));
            return;
        }
        // std::get throws if the variant holds something else, so it has to stay behind the
        // failure check.
        const User &user = std::get<User>(switched->authOption);
        // The token and id are stored before the callback and the page change, so whatever those
        // start already finds the new session. A value that is absent leaves the stored one in
        // place.
        storeIfPresent("userToken", user.accessToken());
        storeIfPresent("accountId", user.accountId);
        // The form still serves as the context for showHome afterwards, so the callback must not
        // destroy it on the spot.
        if (m_closeCallback) m_closeCallback();
        showHome(this);
    }
}

SwitchAccountScreen::SwitchAccountScreen(SwitchAccountBloc &bloc,
                                         std::function<void()> closeCallback, QWidget *parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("switchAccountScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    ZelvorAppBar::Options bar;
    if (!closeCallback) {
        // After a sign-in there is no page to go back to; "Skip" keeps the signed-in account.
        bar.showBack = false;
        auto *skip = new QPushButton(QStringLiteral("Skip"), this);
        skip->setObjectName(QStringLiteral("switchAccountSkip"));
        skip->setFlat(true);
        skip->setCursor(Qt::PointingHandCursor);
        skip->setIcon(QIcon(QStringLiteral(":/assets/img/right_arrow.svg")));
        // Right-to-left layout puts the icon after the word instead of before it.
        skip->setLayoutDirection(Qt::RightToLeft);
        skip->setStyleSheet(
            QStringLiteral("QPushButton { border: none; color: white; font-size: 15px; }"));
        connect(skip, &QPushButton::clicked, this, [this] { showHome(this); });
        bar.actions.push_back(skip);
    }
    column->addWidget(
        new ZelvorAppBar(localizedText(QStringLiteral("title_switch_account")), bar, this));
    // The callback is moved from here, so the test that chooses between "Skip" and the back arrow
    // has to come earlier.
    m_form = new SwitchAccountForm(bloc, std::move(closeCallback), this);
    column->addWidget(m_form, 1);
}
