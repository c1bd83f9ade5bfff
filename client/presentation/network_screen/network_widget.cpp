/*
 * Shows the networks held by the list machine and keeps their rows alive across reloads. User
 * actions go out as events, and onState is where the answers come back; a new list passes through
 * takeList to rebuild, which draws the body afresh. Rows hold pointers into m_networks, so that
 * vector may be replaced only together with a rebuild, while single records may be changed in
 * place. Loading starts with the first showing, not with construction.
 */
#include "presentation/network_screen/network_widget.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "application/network/network_bloc.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/utils.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/app_widget.h"
#include "presentation/core/zc_app_bar.h"
#include "presentation/network_screen/no_network_data.h"
#include "presentation/network_screen/pull_to_refresh.h"

Q_LOGGING_CATEGORY(lcStartup, "zelvor.startup")

namespace {

QPushButton *iconButton(const QString &name, const QString &icon, QWidget *parent) {
    auto *button = new QPushButton(parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setFixedSize(40, 40);
    button->setIcon(QIcon(icon));
    button->setIconSize(QSize(24, 24));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    return button;
}

}  // namespace

// Builds the fixed frame of bar, banner and body once; afterwards rebuild() replaces only what is
// inside the body.
NetworkWidget::NetworkWidget(NetworkListItem::Deps deps, QString email, QWidget *parent)
    : BasePage(parent, deps.clock),
      m_deps(deps),
      m_email(std::move(email)),
      m_banner(new QLabel),
      m_body(new QWidget),
      m_bodyLayout(new QVBoxLayout(m_body)) {
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    ZelvorAppBar::Options bar;
    bar.showBack = false;
    QPushButton *menu = iconButton(QStringLiteral("networkMenu"),
                                   QStringLiteral(":/assets/img/menu_icon.svg"), content);
    connect(menu, &QPushButton::clicked, this, [this] { openDrawer(); });
    bar.leading = menu;
    // Without an email the bar has no refresh button.
    if (!m_email.isEmpty()) {
        QPushButton *refresh = iconButton(QStringLiteral("networkRefresh"),
                                          QStringLiteral(":/assets/img/refresh_icon.svg"), content);
        connect(refresh, &QPushButton::clicked, this,
                [this] { m_deps.bloc.add(GetNetworksWithCacheEvent{}); });
        bar.actions.push_back(refresh);
    }
    m_bar = new ZelvorAppBar(localizedText(QStringLiteral("drawer_networks_tab")), bar, content);
    column->addWidget(m_bar);

    m_banner->setObjectName(QStringLiteral("networkCachedBanner"));
    m_banner->setText(
        QStringLiteral("\u26A0  Showing cached data. Please refresh to get the latest data."));
    m_banner->setWordWrap(true);
    m_banner->setStyleSheet(QStringLiteral(
        "QLabel { color: #B34700; background: #FFE8CC; font-size: 12px; padding: 6px 10px; }"));
    m_banner->hide();
    column->addWidget(m_banner);

    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_body, 1);
    setContent(content);

    m_deps.bloc.listen(this, [this](const NetworkState &state) { onState(state); });
    // No list has arrived yet, so this first draw puts up the empty view.
    rebuild();
}

void NetworkWidget::retranslate() {
    m_bar->title()->setText(localizedText(QStringLiteral("drawer_networks_tab")));
}

void NetworkWidget::showEvent(QShowEvent *event) {
    BasePage::showEvent(event);
    // The first page may be built before the shell has loaded the text table.
    retranslate();
    // Qt sends a show event each time the page reappears; the flag keeps the language connection
    // and the first load to one time.
    if (m_opened) return;
    m_opened = true;
    // The shell is looked up on showing because the page may not sit inside it yet while being
    // built.
    if (AppWidget *shell = AppWidget::of(this))
        connect(shell, &AppWidget::languageChanged, this, [this] { retranslate(); });
    m_deps.bloc.add(GetNetworksWithCacheEvent{});
}

void NetworkWidget::paintEvent(QPaintEvent *event) {
    BasePage::paintEvent(event);
    // Start-up time is measured up to this line.
    static bool drawnOnce = false;
    // The flag is static, so the line is logged once per process and not once per page.
    if (!std::exchange(drawnOnce, true)) qCInfo(lcStartup) << "first network screen drawn";
}

// Finds the rows by walking the widget tree, at any depth. A row that has been taken out of the
// tree is therefore not among them.
std::vector<NetworkListItem *> NetworkWidget::items() const {
    std::vector<NetworkListItem *> rows;
    for (NetworkListItem *row : findChildren<NetworkListItem *>()) rows.push_back(row);
    return rows;
}

// Handles each kind of state by its type at compile time; kinds without a branch are ignored.
// Every result state takes the overlay down first, whether or not one was up.
void NetworkWidget::onState(const NetworkState &state) {
    std::visit(
        [this](const auto &s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, NetworkShowLoading>) {
                // The overlay gets a cancel action that only sends an event; the overlay itself is
                // taken down by a later state.
                showLoading([this] { m_deps.bloc.add(NetworkCancelOperationEvent{}); });
            } else if constexpr (std::is_same_v<S, NetworkHideLoading>) {
                hideLoading();
            } else if constexpr (std::is_same_v<S, NetworkListState>) {
                hideLoading();
                // A fresh list clears the old error text, and with it the banner, before the
                // redraw reads it.
                m_cachedErrorMessage.reset();
                takeList(s.netowrkData, s.userId);
            } else if constexpr (std::is_same_v<S, NetworkListWithCacheState>) {
                hideLoading();
                m_cachedErrorMessage = s.errorMessage;
                takeList(s.networkData, s.userId);
                // With the error text "offline" the message reads "Showing cached data. offline";
                // without one it stays "Showing cached data".
                QString text = QStringLiteral("Showing cached data");
                if (s.errorMessage) text += QStringLiteral(". ") + *s.errorMessage;
                AppUtils::showFlushBar(this, text);
            } else if constexpr (std::is_same_v<S, NetworkFailure>) {
                hideLoading();
                AppUtils::showFlushBar(this, AppUtils::failureText(s.failure));
            } else if constexpr (std::is_same_v<S, NetworkConnectedState>) {
                hideLoading();
                // The record is changed in place, so the row's pointer stays valid and its next
                // press uses the new vyn id without a redraw. The search stops at the first match.
                for (Network &network : m_networks) {
                    if (QString::fromStdString(network.networkId.value_or("")) == s.networkId) {
                        network.vynid = s.networkGuid;
                        break;
                    }
                }
            } else if constexpr (std::is_same_v<S, ReCollectNetworkList>) {
                m_deps.bloc.add(GetNetworksWithCacheEvent{});
            }
        },
        state);
}

void NetworkWidget::takeList(const NetworkData &data, const QString &userId) {
    // Rows of networks that stay listed are kept, so that a press under way on one ends on it.
    // They point into the list, so they are taken out before it is replaced.
    std::vector<NetworkListItem *> rows = items();
    // Without a parent the rows escape the deletion of the old scroll area in rebuild(). From here
    // until they are placed again, nothing but this list of pointers owns them.
    for (NetworkListItem *row : rows) row->setParent(nullptr);
    m_networks = data.networkConf;
    m_proxyConf = data.proxyConf;
    m_dnsConf = data.dnsConf;
    m_userId = userId;
    // Comes last, since rows are bound to the new records, user id and configurations.
    rebuild(std::move(rows));
}

// Takes ownership of `kept`: each of these rows is either placed in the new list or deleted before
// the function returns.
void NetworkWidget::rebuild(std::vector<NetworkListItem *> kept) {
    // Deleting the widget also deletes everything below it, including any row still in the tree;
    // deleting the layout item alone would leave the widget behind.
    while (QLayoutItem *item = m_bodyLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_banner->setVisible(m_cachedErrorMessage.has_value());
    if (m_networks.empty()) {
        // With no networks left there is no place for the old rows, and they have no parent to
        // delete them.
        for (NetworkListItem *row : kept) delete row;
        m_bodyLayout->addWidget(new NoNetworkData(m_body));
        return;
    }
    auto *scroll = new QScrollArea(m_body);
    scroll->setObjectName(WidgetKeys::networkList);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *rows = new QWidget(scroll);
    auto *rowLayout = new QVBoxLayout(rows);
    rowLayout->setContentsMargins(8, 8, 8, 8);
    rowLayout->setSpacing(8);
    // The loop goes by reference because each row stores the record's address; a copy would leave
    // it dangling.
    for (Network &network : m_networks) {
        const QString id = QString::fromStdString(network.networkId.value_or(""));
        auto same = std::find_if(kept.begin(), kept.end(),
                                 [&](NetworkListItem *row) { return row->networkId() == id; });
        NetworkListItem *row = nullptr;
        if (same != kept.end()) {
            row = *same;
            // A row is taken once only, so a repeated id gets a new row the second time, and what
            // remains in `kept` is what to delete. With rows A and B and a new list of B and C, B
            // is reused, C is built and A is deleted.
            kept.erase(same);
            row->setParent(rows);
            row->rebind(&network, m_userId, m_proxyConf, m_dnsConf);
        } else {
            row = new NetworkListItem(
                m_deps, &network, m_userId, m_proxyConf, m_dnsConf, [this] { disconnectAll(); },
                rows);
            // Connected only for new rows, since a kept row still has its connection. The network
            // is read when the signal fires, so it is the record of the latest rebind.
            connect(row, &NetworkListItem::openDetails, this,
                    [this, row] { emit openDetails(row->network()); });
        }
        rowLayout->addWidget(row);
        // Changing a widget's parent hides it, so a kept row has to be shown explicitly.
        row->show();
    }
    for (NetworkListItem *row : kept) delete row;  // networks no longer listed
    // The stretch takes up the spare height, so that a few rows stay together at the top.
    rowLayout->addStretch();
    scroll->setWidget(rows);
    m_bodyLayout->addWidget(new PullToRefresh(
        scroll, m_deps.clock, [this] { m_deps.bloc.add(GetNetworksWithCacheEvent{}); }, m_body));
}

// Reports each listed network to the list machine as not connected, with a vyn id of -1. It makes
// no daemon call and leaves the records as they are.
void NetworkWidget::disconnectAll() {
    for (const Network &network : m_networks)
        m_deps.bloc.add(NetworkConnectedEvent{
            QString::fromStdString(network.networkId.value_or("")), false, -1});
}
