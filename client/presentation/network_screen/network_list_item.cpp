/*
 * Runs one row of the network list: it shows whether the daemon holds the network connected and
 * turns a press into a connect or a disconnect. A press asks the daemon for the current state
 * first and then takes the opposite way; each way ends in one Outcome, which onPressed alone
 * reports to the list machine and shows. The busy flag spans this whole chain, so a second press
 * cannot start a rival one. The row reads its network through a pointer into the list's own
 * records, so the list must rebind or delete the row whenever it replaces them.
 */
#include "presentation/network_screen/network_list_item.h"

#include <QFuture>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <memory>

#include "application/network/network_bloc.h"
#include "domain/core/async.h"
#include "domain/service/session_values.h"
#include "domain/service/zelvord.h"
#include "presentation/common/utils.h"

// The row's own debug lines, for developers: outcomes and failures of its daemon calls.
Q_LOGGING_CATEGORY(lcNetworkRow, "zelvor.network.row")

namespace {

// One wait for the daemon's connect or disconnect, a child of its row: a row that goes takes
// its time limit along, and nothing of the wait reaches it afterwards.
class OperationWait final : public QObject {
  public:
    // The row becomes the Qt parent, so a wait that never settles is still deleted with it.
    explicit OperationWait(QObject *row) : QObject(row) {}
    // Ends the wait; true for the first of the answer and the time limit only.
    bool settle() {
        // The answer and the time limit can both arrive before the deferred deletion has happened;
        // the flag turns the second one away.
        if (m_settled) return false;
        m_settled = true;
        timer.reset();
        // Deletion is put off to the event loop because the callers are still inside a callback
        // that uses this object.
        deleteLater();
        return true;
    }
    // Owned by the wait, so the time limit cannot outlast it.
    std::unique_ptr<ClockTimer> timer;

  private:
    bool m_settled = false;
};

// Waits for `future` at most `limit`; exactly one of the two callbacks runs, on the
// user-interface thread, and only while `context` lives. The daemon call itself runs on.
template <class T>
void waitAtMost(QFuture<T> future, Clock &clock, std::chrono::milliseconds limit, QObject *context,
                std::function<void(T)> onValue, std::function<void()> onTimeout) {
    // No owner is kept here: the wait removes itself once settled, or goes with `context`.
    auto *wait = new OperationWait(context);
    // The time limit is set up before the future is watched, so an answer that is already there
    // finds a timer to drop.
    wait->timer = clock.start(limit, [wait, onTimeout] {
        if (wait->settle()) onTimeout();
    });
    // The wait, not the row, is the context here, so a late answer finds nobody once the wait is
    // deleted.
    whenSettled(
        std::move(future), wait,
        [wait, onValue](T value) {
            if (wait->settle()) onValue(std::move(value));
        },
        [wait, onTimeout] {
            // A call that fails without a value takes the same way as one that runs out of time;
            // the caller cannot tell the two apart.
            if (wait->settle()) onTimeout();
        });
}

// A stored session value, or the empty text (also when the store cannot be read).
std::string stored(const SessionValues &session, const char *key) {
    return session.value(QString::fromLatin1(key)).value_or(QString()).toStdString();
}

// Writes the entries as the text of one JSON array, in their order, each through its own toMap().
// No entries give `[]`, not an empty text.
template <class T>
std::string jsonArray(const std::vector<T> &entries) {
    Json array = Json::array();
    for (const T &entry : entries) array.push_back(entry.toMap());
    return array.dump();
}

}  // namespace

// `network` must not be null: its id is copied and its name and vyn id are read while the row is
// built.
NetworkListItem::NetworkListItem(Deps deps, Network *network, QString userId,
                                 std::vector<ProxyConf> proxyConf, std::vector<DnsConf> dnsConf,
                                 std::function<void()> disconnectAllCallback, QWidget *parent)
    : QWidget(parent),
      m_deps(deps),
      m_network(network),
      m_networkId(QString::fromStdString(network->networkId.value_or(""))),
      m_userId(std::move(userId)),
      m_proxyConf(std::move(proxyConf)),
      m_dnsConf(std::move(dnsConf)),
      m_disconnectAll(std::move(disconnectAllCallback)),
      m_icon(new QLabel(this)),
      m_name(new QLabel(this)),
      m_button(new QPushButton(this)) {
    setObjectName(QStringLiteral("networkItem_%1").arg(networkId()));
    // A plain QWidget subclass paints no style sheet background unless this attribute is set.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        QStringLiteral("NetworkListItem { background: #1E2630; border-radius: 12px; }"
                       "QLabel { color: white; font-size: 13px; background: transparent; }"));
    setFixedHeight(64);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(12);
    m_icon->setFixedSize(20, 20);
    row->addWidget(m_icon);
    m_name->setObjectName(QStringLiteral("networkName"));
    m_name->setMinimumWidth(1);
    // Ignoring the label's size hint, together with the minimum width of 1, lets the layout shrink
    // a long name instead of widening the row past the list.
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    showName();
    row->addWidget(m_name, 1);
    m_button->setObjectName(QStringLiteral("networkConnectButton"));
    m_button->setFixedSize(90, 32);
    m_button->setCursor(Qt::PointingHandCursor);
    row->addWidget(m_button);
    connect(m_button, &QPushButton::clicked, this, &NetworkListItem::onPressed);
    // Gives the icon and button a look at once; the question below corrects it when the daemon
    // answers.
    setConnected(false);

    isNetworkConnected(m_network->vynid);
    // The vyn id is taken from the state and not from the record, so the result does not depend on
    // whether the list has written it there yet.
    m_deps.bloc.listen(this, [this](const NetworkState &state) {
        const auto *changed = std::get_if<NetworkConnectedState>(&state);
        if (!changed || changed->networkId != networkId()) return;
        isNetworkConnected(changed->networkGuid);
    });
}

NetworkListItem::~NetworkListItem() = default;

void NetworkListItem::rebind(Network *network, QString userId, std::vector<ProxyConf> proxyConf,
                             std::vector<DnsConf> dnsConf) {
    // The pointer comes first, since showName() and the question at the end both read the new
    // record. The row's id stays as it was, so the caller must pass a record with the same id.
    m_network = network;
    m_userId = std::move(userId);
    m_proxyConf = std::move(proxyConf);
    m_dnsConf = std::move(dnsConf);
    showName();
    // A press under way ends as it would have and shows its outcome; an idle row shows what the
    // daemon says of the new record, as a new row would.
    if (!m_isBusy) isNetworkConnected(m_network->vynid);
}

// The uncut name is kept apart from the label's text, so that each later cut starts from the whole
// name and a wider row shows more of it again.
void NetworkListItem::showName() {
    m_fullName = QString::fromStdString(m_network->networkName.value_or(""));
    m_name->setToolTip(m_fullName);
    elideName();
}

void NetworkListItem::elideName() {
    // A long name ends in an ellipsis instead of being cut mid-letter; the label's width counts
    // only once it is laid out and shown.
    m_name->setText(m_name->isVisible() ? m_name->fontMetrics().elidedText(
                                              m_fullName, Qt::ElideRight, m_name->width())
                                        : m_fullName);
}

// Changes only what the row shows and remembers. It neither calls the daemon nor tells the list
// machine, so callers report a change themselves.
void NetworkListItem::setConnected(bool connected) {
    m_isConnected = connected;
    m_icon->setPixmap(QIcon(connected ? QStringLiteral(":/assets/img/network_green.svg")
                                      : QStringLiteral(":/assets/img/network_white.svg"))
                          .pixmap(20, 20));
    m_button->setText(connected ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));
    // The soft shadow: green when connected, brown otherwise.
    m_button->setStyleSheet(
        connected ? QStringLiteral("QPushButton { background: #2EE292; color: #0B1A12;"
                                   " border: 2px solid #1F9E66; border-radius: 8px;"
                                   " font-size: 12px; font-weight: 600; }"
                                   "QPushButton:disabled { background: #7FB79C; }")
                  : QStringLiteral("QPushButton { background: white; color: #111;"
                                   " border: 2px solid #8A5A3C; border-radius: 8px;"
                                   " font-size: 12px; font-weight: 600; }"
                                   "QPushButton:disabled { background: #BDBDBD; }"));
}

void NetworkListItem::setBusy(bool busy) {
    m_isBusy = busy;
    m_button->setEnabled(!busy);
}

// Each path updates the row before it calls `then`, so a callback finds isConnected() already in
// step with its argument.
void NetworkListItem::isNetworkConnected(std::int64_t vynid, std::function<void(bool)> then) {
    // A negative vyn id, such as -1, means there is nothing to ask about: the row shows not
    // connected and `then` runs before this call returns, unlike the daemon's answer.
    if (vynid < 0) {
        setConnected(false);
        if (then) then(false);
        return;
    }
    // The id is narrowed to 32 bits for the daemon, so it has to fit that range.
    const ZelvordNetwork query{m_userId.toStdString(), static_cast<std::int32_t>(vynid)};
    whenSettled(
        m_deps.zelvord.isConnectedZelvord(query), this,
        [this, then](bool connected) {
            setConnected(connected);
            if (then) then(connected);
        },
        [this, then] {
            qCDebug(lcNetworkRow) << "Error checking network connection: no answer from the daemon";
            // No answer counts as not connected, so a press whose first question fails goes on to
            // try a connect.
            setConnected(false);
            if (then) then(false);
        });
}

// Starts a press and handles its end. Every way through onConnect calls the lambda with an
// Outcome, and that call is what frees the button again.
void NetworkListItem::onPressed() {
    if (m_isBusy) return;
    setBusy(true);
    onConnect(m_network->vynid, [this](Outcome outcome) {
        // Sent for each outcome, also when the press ended before an overlay was asked for.
        m_deps.bloc.add(NetworkHideLoadingEvent{});
        setBusy(false);
        switch (outcome.kind) {
            case Outcome::Kind::disconnected:
                qCDebug(lcNetworkRow) << "onConnect: disconnected";
                m_deps.bloc.add(NetworkConnectedEvent{networkId(), false, -2});
                setConnected(false);
                break;
            case Outcome::Kind::connected:
                qCDebug(lcNetworkRow) << "onConnect: connected as" << outcome.vynid;
                m_deps.bloc.add(NetworkConnectedEvent{networkId(), true, outcome.vynid});
                setConnected(true);
                break;
            case Outcome::Kind::failed:
                qCDebug(lcNetworkRow) << "onConnect: failed; asking the daemon again";
                // After a time-out the daemon's call may still have gone through, so the row asks
                // instead of trusting the failure. If the record's vyn id is negative, this
                // settles on not connected without a question.
                isNetworkConnected(m_network->vynid);
                break;
        }
    });
}

void NetworkListItem::onConnect(std::int64_t vynid, Done done) {
    // The daemon's answer decides, not the label the button showed.
    isNetworkConnected(vynid, [this, vynid, done](bool connected) {
        // Only a disconnect needs the vyn id; a connect gets a new one from the daemon.
        if (connected)
            disconnectNetwork(vynid, done);
        else
            connectNetwork(done);
    });
}

// Only the exact text "success" counts as a disconnect. All other endings report a failure,
// whereupon onPressed asks the daemon again, so the not-connected look set on some of them is
// provisional.
void NetworkListItem::disconnectNetwork(std::int64_t vynid, Done done) {
    m_deps.bloc.add(NetworkShowLoadingEvent{});
    const ZelvordNetwork target{m_userId.toStdString(), static_cast<std::int32_t>(vynid)};
    waitAtMost<std::string>(
        m_deps.zelvord.disconnectZelvord(target), m_deps.clock, operationLimit, this,
        [this, done](std::string result) {
            if (result == "success") {
                setConnected(false);
                done(Outcome::disconnected());
            } else if (result == "failed") {
                AppUtils::showFlushBar(
                    this, QStringLiteral("Having problem to disconnect to the network"));
                setConnected(false);
                done(Outcome::failed());
            } else {
                // The binding has shown the daemon's own message.
                done(Outcome::failed());
            }
        },
        [this, done] {
            qCDebug(lcNetworkRow) << "Disconnect operation failed: no answer within"
                                  << operationLimit.count() << "ms";
            AppUtils::showFlushBar(
                this, QStringLiteral("Disconnect operation failed. Please try again."));
            setConnected(false);
            done(Outcome::failed());
        });
}

// Works in two steps: a member check, then the connect itself. Account id, token and user id come
// from the stored session at the time of the press, whereas the status question and the disconnect
// use the user id handed over by the list.
void NetworkListItem::connectNetwork(Done done) {
    const std::string accountId = stored(m_deps.session, "accountId");
    const std::string token = stored(m_deps.session, "userToken");
    const std::string userId = stored(m_deps.session, "userId");
    // Written out once, so the check and the connect describe the same record even if the row is
    // rebound between them. The proxy and DNS lists are read only after the check and are then the
    // current ones.
    const std::string networkJson = m_network->toJson();
    whenSettled(
        m_deps.zelvord.canConnectNetwork(networkJson, accountId, userId), this,
        [=, this](bool noMember) {
            // A true answer ends the press with a hint to refresh; only false leads on to the
            // connect.
            if (noMember) {
                AppUtils::showSuccessFlushBar(
                    this, QStringLiteral("Please refresh the page to connect the network"));
                done(Outcome::failed());
                return;
            }
            // The overlay is asked for only here, so a refused press never brings it up.
            m_deps.bloc.add(NetworkShowLoadingEvent{});
            const ZelvorNetworkConnect request{
                networkJson, jsonArray(m_proxyConf), jsonArray(m_dnsConf), accountId, token,
                userId};
            // The daemon's number decides the outcome: 7 becomes connected under 7, 0 also counts
            // as connected, and -1 becomes a failure.
            waitAtMost<int>(
                m_deps.zelvord.doConnectZelvord(request), m_deps.clock, operationLimit, this,
                [done](int vynid) { done(Outcome::ofConnect(vynid)); },
                [this, done] {
                    qCDebug(lcNetworkRow) << "Connect operation failed: no answer within"
                                          << operationLimit.count() << "ms";
                    AppUtils::showFlushBar(
                        this, QStringLiteral("Connect operation failed. Please try again."));
                    done(Outcome::failed());
                });
        },
        [done] {
            // The user gets no message on this path; the row just returns to what the daemon says.
            qCDebug(lcNetworkRow) << "onConnect error: the member check had no answer";
            done(Outcome::failed());
        });
}

// The release must lie inside the row, so dragging off it before letting go opens nothing. A press
// on the button is consumed by the button and does not arrive here.
void NetworkListItem::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit openDetails();
    QWidget::mouseReleaseEvent(event);
}

void NetworkListItem::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The cut depends on the label's width, so it is made anew for each size.
    elideName();
}

void NetworkListItem::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // A row kept across a redraw comes back at its old size, without a resize.
    elideName();
}
