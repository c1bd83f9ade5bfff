/*
 * Shows the name, id, type and status of one network and leads on to the peer information.
 * NetworkDetailScreen keeps the network and puts a NetworkDetailForm in a scroll area; the form
 * turns the values into widgets once, when it is built. A tap travels from PeerInfoRow through its
 * callback to the form's openPeerInfo signal, and the screen answers by opening
 * LocalPeerInfoScreen with the same network.
 */
#include "presentation/network_detail/network_detail_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "application/network_detail/network_detail_bloc.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/zc_app_bar.h"
#include "presentation/core/zc_divider.h"
#include "presentation/core/zc_scale.h"
#include "presentation/core/zc_title_value_widget.h"
#include "presentation/injection.h"
#include "presentation/local_peer_info/local_peer_info_screen.h"

namespace {

// The row that leads on: a label and an arrow; the whole row takes the tap.
class PeerInfoRow final : public QWidget {
  public:
    explicit PeerInfoRow(std::function<void()> onTap, QWidget *parent)
        : QWidget(parent), m_onTap(std::move(onTap)) {
        setObjectName(QStringLiteral("peerInfoRow"));
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(0, 4, 0, 4);
        auto *label = new QLabel(localizedText(QStringLiteral("drawer_peer_info_tab")), this);
        label->setStyleSheet(
            QStringLiteral("font-size: %1px; font-weight: 400;").arg(zcScaled(15)));
        // The stretch gives the label the spare width and holds the arrow at the far edge.
        row->addWidget(label, 1);
        auto *arrow = new QLabel(this);
        arrow->setPixmap(QIcon(QStringLiteral(":/assets/img/right_arrow.svg")).pixmap(16, 16));
        row->addWidget(arrow);
    }

  protected:
    // A release outside the row withdraws the tap, as with a button. An empty callback is allowed
    // and does nothing.
    void mouseReleaseEvent(QMouseEvent *e) override {
        if (rect().contains(e->position().toPoint()) && m_onTap) m_onTap();
    }

  private:
    std::function<void()> m_onTap;
};

// A faint line with room around it, as both network screens draw it.
QWidget *networkDivider(QWidget *parent) {
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(10, zcScaled(15), 10, zcScaled(15));
    // Alpha 102 of 255 makes the white 40 percent opaque.
    layout->addWidget(new ZelvorDivider(QColor(255, 255, 255, 102), box));
    return box;
}

}  // namespace

NetworkDetailForm::NetworkDetailForm(const Network &network, QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("networkDetailForm"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(0);
    column->addSpacing(zcScaled(15));
    // The key serves both as translation key and as object name, so changing it also changes the
    // name by which the widget can be found.
    auto field = [this, column](const char *key, const QString &value, bool ellipsis) {
        auto *widget =
            new ZelvorTitleValueWidget(localizedText(QLatin1String(key)), value, ellipsis, this);
        widget->setObjectName(QLatin1String(key));
        column->addWidget(widget);
    };
    // An absent name or id becomes an empty string, so its row is still there, with no value.
    field("label_net_name", QString::fromStdString(network.networkName.value_or("")), true);
    column->addSpacing(zcScaled(15));
    field("label_net_id", QString::fromStdString(network.networkId.value_or("")), false);
    column->addWidget(networkDivider(this));
    // Every network the cloud lists for a user is one of the account's private networks, and
    // a listed network is in order: both values are fixed.
    field("label_type", QStringLiteral("PRIVATE"), false);
    column->addWidget(networkDivider(this));
    field("label_status", QStringLiteral("OK"), false);
    column->addWidget(networkDivider(this));
    column->addWidget(new PeerInfoRow([this] { emit openPeerInfo(); }, this));
    column->addWidget(networkDivider(this));
    // Takes up the spare height, so the rows stay at the top when the viewport is taller than they
    // need.
    column->addStretch();
}

NetworkDetailScreen::NetworkDetailScreen(Network network, QWidget *parent)
    : QWidget(parent), m_network(std::move(network)), m_bloc(getIt().create<NetworkDetailBloc>()) {
    setObjectName(QStringLiteral("networkDetailScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new ZelvorAppBar(localizedText(QStringLiteral("label_network_details")),
                                       ZelvorAppBar::Options{}, this));
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(WidgetKeys::networkDetailView);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Reads m_network because the network parameter was moved from in the initializer list.
    auto *form = new NetworkDetailForm(m_network, scroll);
    // The page is built at the tap, not in advance. The connection ends with this screen, so the
    // captured pointer stays valid.
    connect(form, &NetworkDetailForm::openPeerInfo, this,
            [this] { NavigationHelper::navigate(this, new LocalPeerInfoScreen(m_network)); });
    scroll->setWidget(form);
    column->addWidget(scroll, 1);
}

// Defined here, where network_detail_bloc.h is included, so the bloc's type is complete when the
// members are destroyed.
NetworkDetailScreen::~NetworkDetailScreen() = default;
