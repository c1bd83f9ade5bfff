/*
 * Shows the users kept in local storage and makes the tapped one current. Each tile calls choose,
 * which writes the choice to storage, redraws the rows from there and then makes the network list
 * the only page. The plus button pushes the sign-in page on top instead, so the user can come back
 * to this one.
 */
#include "presentation/switch_user/switch_user_screen.h"

#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "presentation/common/navigation_helper.h"
#include "presentation/common/storage_manager.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zc_app_bar.h"
#include "presentation/core/zc_divider.h"
#include "presentation/switch_user/switch_user_tile.h"

Q_LOGGING_CATEGORY(lcSwitchUser, "zelvor.switchuser")

UserSwitchingScreen::UserSwitchingScreen(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("userSwitchingScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    ZelvorAppBar::Options bar;
    auto *add = new QPushButton(QStringLiteral("+"), this);
    add->setObjectName(QStringLiteral("switchUserAdd"));
    add->setFlat(true);
    add->setCursor(Qt::PointingHandCursor);
    add->setFixedSize(40, 40);
    add->setStyleSheet(
        QStringLiteral("QPushButton { border: none; color: white; font-size: 26px; }"));
    connect(add, &QPushButton::clicked, this, [this] {
        if (QWidget *signIn = ScreenRoutes::make(Routes::signIn))
            NavigationHelper::push(this, signIn);
    });
    bar.actions.push_back(add);
    column->addWidget(new ZelvorAppBar(QStringLiteral("Switch User"), bar, this));
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *list = new QWidget(scroll);
    m_list = new QVBoxLayout(list);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(0);
    scroll->setWidget(list);
    column->addWidget(scroll, 1);
    // Has to be last, because redraw fills m_list and takes the parent of the new rows from it.
    redraw();
}

// Dividers fail the cast and the final stretch has no widget, so the result holds just the tiles,
// from top to bottom.
std::vector<SwitchUserTile *> UserSwitchingScreen::rows() const {
    std::vector<SwitchUserTile *> tiles;
    for (int i = 0; i < m_list->count(); ++i)
        if (auto *tile = qobject_cast<SwitchUserTile *>(m_list->itemAt(i)->widget()))
            tiles.push_back(tile);
    return tiles;
}

// Rebuilds the whole list from storage. If the users cannot be read the list ends up empty; if
// only the current user cannot be read, the rows appear with none marked.
void UserSwitchingScreen::redraw() {
    std::vector<Json> users;
    QString current;
    try {
        users = StorageManager::getMultiUsers();
        current = StorageManager::getCurrentUser().value_or(QString());
    } catch (const StorageError &e) {
        qCWarning(lcSwitchUser) << "stored users unreadable:" << e.what();
    }
    while (QLayoutItem *item = m_list->takeAt(0)) {
        // A tap runs choose and then this code while the tapped tile's handler is still on the
        // call stack. deleteLater keeps that tile, and the id its handler holds, alive until
        // control is back in the event loop.
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    QWidget *list = m_list->parentWidget();
    // A missing key or a value that is not a string gives an empty text instead of an exception,
    // so a "userId" stored as the number 7 reads as empty.
    auto text = [](const Json &entry, const char *key) {
        const auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                    : QString();
    };
    int index = 0;
    for (const Json &entry : users) {
        const QString userId = text(entry, "userId");
        // The isEmpty test keeps an entry without an id from being marked when no current user is
        // stored, since both would be empty strings.
        auto *tile = new SwitchUserTile(
            text(entry, "userEmail"), userId, !userId.isEmpty() && userId == current,
            [this, userId] { choose(userId); }, list);
        tile->setObjectName(QStringLiteral("switchUserItem_%1").arg(index));
        // The index is compared before it is incremented: the first row sees 0 and gets no line,
        // the second sees 1 and gets one above it.
        if (index++ > 0) m_list->addWidget(new ZelvorDivider(QColor(128, 128, 128), list));
        m_list->addWidget(tile);
    }
    m_list->addStretch();
}

// The switch has to be stored before the redraw, which reads the current user back from storage.
// If storing fails, the rows and the page stay as they were.
void UserSwitchingScreen::choose(const QString &userId) {
    try {
        StorageManager::switchUser(userId);
    } catch (const StorageError &e) {
        qCWarning(lcSwitchUser) << "switching the user failed:" << e.what();
        return;
    }
    redraw();
    // The network list becomes the only page: every list on the stack would follow the shared
    // network machine, so one more list would repeat each overlay, message and daemon call.
    if (QWidget *home = ScreenRoutes::make(Routes::network))
        NavigationHelper::pushAndRemoveUntil(this, home);
}
