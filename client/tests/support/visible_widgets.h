#pragma once
// Finding what a person sees: the visible widget of a name under a window (its dialogs
// included), now or once it appears.
#include <QString>
#include <QWidget>
#include <chrono>

#include "client_test_env.h"

// The visible widget of that name under `root`, or null.
template <class T = QWidget>
T *visibleChild(const QWidget *root, const QString &name) {
    for (T *found : root->findChildren<T *>(name))
        if (found->isVisible()) return found;
    return nullptr;
}

// The same once it is there; null when it did not appear within `timeout` (a guard).
template <class T = QWidget>
T *waitForVisibleChild(const QWidget *root, const QString &name,
                       std::chrono::milliseconds timeout) {
    T *found = nullptr;
    spinUntil([&] { return (found = visibleChild<T>(root, name)) != nullptr; }, timeout);
    return found;
}
