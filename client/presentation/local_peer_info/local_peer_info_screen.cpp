/*
 * Shows the ids and addresses of one network member on a page that opens with just its app bar.
 * The screen keeps the network it was given, asks the daemon for the device id and, when the
 * answer comes, builds the form, which looks the member up by that id and turns its optional
 * values into text. The form reads its values once, in its constructor, so it does not follow
 * later changes to the network.
 */
#include "presentation/local_peer_info/local_peer_info_screen.h"

#include <QLoggingCategory>
#include <QScrollArea>
#include <QVBoxLayout>

#include "domain/core/async.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"
#include "presentation/core/zc_app_bar.h"
#include "presentation/core/zc_divider.h"
#include "presentation/core/zc_scale.h"
#include "presentation/core/zc_title_value_widget.h"

Q_LOGGING_CATEGORY(lcPeerInfo, "zelvor.peerinfo")

namespace {

QWidget *networkDivider(QWidget *parent) {
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(10, zcScaled(15), 10, zcScaled(15));
    layout->addWidget(new ZelvorDivider(QColor(255, 255, 255, 102), box));
    return box;
}

// An unset value shows as the word "null", so a missing address still has its row. The type test
// is made at compile time because QString::number has no overload for std::string, and the untaken
// branch must not be instantiated.
template <class T>
QString shown(const std::optional<T> &value) {
    if (!value) return QStringLiteral("null");
    if constexpr (std::is_same_v<T, std::string>) {
        return QString::fromStdString(*value);
    } else {
        return QString::number(*value);
    }
}

}  // namespace

std::optional<MemberConf> LocalPeerInfoForm::pickMember(const Network &network,
                                                        const QString &deviceId) {
    std::optional<MemberConf> member;
    if (!network.memberConf) return member;
    // There is no early exit, so a later match overwrites an earlier one: with the ids a, b, a and
    // the device id a, the third entry is returned.
    for (const MemberConf &entry : *network.memberConf) {
        const QString id = QString::fromStdString(entry.deviceId.value_or(""));
        qCDebug(lcPeerInfo).noquote() << "DeviceId: " + id;
        if (!deviceId.isEmpty() && id == deviceId) member = entry;
    }
    return member;
}

LocalPeerInfoForm::LocalPeerInfoForm(const Network &network, const QString &deviceId,
                                     QWidget *parent)
    : QWidget(parent), m_member(pickMember(network, deviceId)) {
    setObjectName(QStringLiteral("localPeerInfoView"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(0);
    column->addSpacing(zcScaled(15));
    const MemberConf none;
    // Binds to the found member or, when there is none, to a default-made one, so the rows below
    // need no check of their own. The reference is used only inside this constructor, while both
    // objects live.
    const MemberConf &m = m_member ? *m_member : none;
    auto field = [this, column](const char *key, const QString &value) {
        auto *widget =
            new ZelvorTitleValueWidget(localizedText(QLatin1String(key)), value, false, this);
        widget->setObjectName(QLatin1String(key));
        column->addWidget(widget);
    };
    auto pair = [&](const char *k1, const QString &v1, const char *k2, const QString &v2) {
        field(k1, v1);
        column->addSpacing(zcScaled(15));
        field(k2, v2);
        column->addWidget(networkDivider(this));
    };
    pair("label_peer_id", shown(m.memberId), "label_node_id", shown(m.nodeId));
    pair("label_ipv4_address", shown(m.ipv4), "label_ipv4_netmask", shown(m.ipv4Netmask));
    pair("label_ipv6_address", shown(m.ipv6), "label_ipv6_prefix_length", shown(m.ipv6PrefixLen));
    column->addStretch();
}

LocalPeerInfoScreen::LocalPeerInfoScreen(Network network, QWidget *parent)
    : LocalPeerInfoScreen(std::move(network), ZelvordImpl::instance(), parent) {}

LocalPeerInfoScreen::LocalPeerInfoScreen(Network network, Zelvord &zelvord, QWidget *parent)
    : QWidget(parent), m_network(std::move(network)), m_column(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("localPeerInfoScreen"));
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    // The way back is there from the start: a daemon that does not answer keeps the page empty
    // for up to a minute, and the user must not be held on it.
    m_column->addWidget(new ZelvorAppBar(localizedText(QStringLiteral("drawer_peer_info_tab")),
                                         ZelvorAppBar::Options{}, this));
    m_column->addStretch(1);
    whenDone(zelvord.getDeviceInfoZelvord(), this, [this](std::optional<DeviceInformation> info) {
        QString deviceId;
        // An answer missing at any of these three levels leaves the id empty; the form is still
        // shown, with no member picked.
        if (info && info->deviceInfo && info->deviceInfo->deviceId)
            deviceId = QString::fromStdString(*info->deviceInfo->deviceId);
        auto *scroll = new QScrollArea(this);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_form = new LocalPeerInfoForm(m_network, deviceId, scroll);
        scroll->setWidget(m_form);
        // Index 0 is the app bar and index 1 the stretch. takeAt hands the stretch to the caller,
        // hence the delete; left in, it would share the height with the scroll area, as both have
        // stretch factor 1.
        delete m_column->takeAt(1);
        m_column->addWidget(scroll, 1);
    });
}
