#include "presentation/network_screen/network_screen.h"

#include <QVBoxLayout>

#include "presentation/common/storage_manager.h"
#include "presentation/network_screen/network_widget.h"

namespace {

QString storedEmail() {
    try {
        return StorageManager::readData(QStringLiteral("userEmail")).value_or(QString());
    } catch (...) {
        return {};
    }
}

}  // namespace

NetworkScreen::NetworkScreen(NetworkListItem::Deps deps, QWidget *parent)
    : QWidget(parent), m_list(new NetworkWidget(deps, storedEmail(), this)) {
    setObjectName(QStringLiteral("networkScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_list);
}
