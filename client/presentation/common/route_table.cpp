/*
 * Maps screen names to maker functions in one table, which add() fills and make() calls. The table
 * is created on first use, so registration does not depend on the order of static initialisation.
 */
#include "presentation/common/route_table.h"

#include <QHash>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcRoutes, "zelvor.routes")

namespace {

QHash<QString, RouteTable::Maker> &table() {
    static QHash<QString, RouteTable::Maker> makers;
    return makers;
}

}  // namespace

void RouteTable::add(const QString &name, Maker maker) {
    table().insert(name, std::move(maker));
}

bool RouteTable::has(const QString &name) {
    return table().contains(name);
}

QWidget *RouteTable::make(const QString &name, const RouteArguments &arguments) {
    const auto it = table().constFind(name);
    if (it == table().constEnd()) {
        qCWarning(lcRoutes) << "no screen registered as" << name;
        return nullptr;
    }
    return (*it)(arguments);
}
