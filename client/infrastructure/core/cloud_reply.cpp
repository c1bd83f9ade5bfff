#include "infrastructure/core/cloud_reply.h"

#include "presentation/common/storage_manager.h"

namespace cloud_reply {

std::optional<QString> stored(const QString &key) {
    return StorageManager::sessionValues().value(key);
}

QString pathValue(const QString &key) {
    return stored(key).value_or(QStringLiteral("null"));
}

}  // namespace cloud_reply
