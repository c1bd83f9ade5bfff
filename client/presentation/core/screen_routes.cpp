/*
 * Keeps one program-wide table from screen names to factories and builds a screen each time one is
 * asked for by name.
 */
#include "presentation/core/screen_routes.h"

#include <QLoggingCategory>
#include <map>

Q_LOGGING_CATEGORY(lcRoutes, "zelvor.routes")

namespace {

std::map<QString, ScreenRoutes::Factory> &table() {
    // Built on first use, so a route defined during static initialisation finds the table ready.
    static std::map<QString, ScreenRoutes::Factory> routes;
    return routes;
}

}  // namespace

void ScreenRoutes::define(const QString &name, Factory factory) {
    // A second definition of a name replaces the first.
    table()[name] = std::move(factory);
}

void ScreenRoutes::remove(const QString &name) {
    table().erase(name);
}

bool ScreenRoutes::defined(const QString &name) {
    return table().count(name) != 0;
}

QWidget *ScreenRoutes::make(const QString &name, const QVariantMap &arguments) {
    auto it = table().find(name);
    if (it == table().end()) {
        qCWarning(lcRoutes).noquote() << "no screen for" << name;
        return nullptr;
    }
    return it->second(arguments);
}
