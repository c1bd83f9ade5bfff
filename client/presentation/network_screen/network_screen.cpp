/*
 * Joins the network list page to its surroundings: it opens the detail screen for a row and, when
 * given the means, hangs a side menu on the page. The menu and the page meet only through
 * callbacks and the page's notifier.
 */
#include "presentation/network_screen/network_screen.h"

#include <QVBoxLayout>

#include "presentation/common/navigation_helper.h"
#include "presentation/common/storage_manager.h"
#include "presentation/network_detail/network_detail_screen.h"
#include "presentation/network_screen/network_widget.h"

namespace {

// A failed read counts as no email, so the page can still be built.
QString storedEmail() {
    try {
        return StorageManager::readData(QStringLiteral("userEmail")).value_or(QString());
    } catch (...) {
        return {};
    }
}

}  // namespace

NetworkScreen::NetworkScreen(NetworkListItem::Deps deps, std::optional<ZelvorDrawer::Deps> drawer,
                             QWidget *parent)
    : QWidget(parent), m_list(new NetworkWidget(deps, storedEmail(), this)) {
    setObjectName(QStringLiteral("networkScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_list);
    connect(m_list, &NetworkWidget::openDetails, this, [this](const Network &network) {
        // The detail screen holds its own copy of the network, so a later list replacement does
        // not touch it.
        NavigationHelper::navigate(this, new NetworkDetailScreen(network));
    });
    if (!drawer) return;
    NetworkWidget *page = m_list;
    m_drawer = new ZelvorDrawer([page] { return page->isDrawerOpen(); },
                                [page] { page->closeDrawer(); }, *drawer);
    page->setDrawer(m_drawer);
    // The menu reads the stored sign-in afresh each time it opens.
    connect(page->notifier(), &BaseNotifier::changed, m_drawer,
            [this, page, wasOpen = false]() mutable {
                const bool open = page->isDrawerOpen();
                m_drawer->updateShadow();
                // Redraws only on the change from closed to open, not on every notice.
                if (open && !wasOpen) m_drawer->redraw();
                wasOpen = open;
            });
}
