#pragma once
// How asynchronous answers come back to the user-interface thread.
//
// Operations answer QFutures. Library calls complete them on worker threads, so a continuation
// that touches program state goes through whenDone, which runs it on the main thread and only
// while its guard object still exists.
#include <QCoreApplication>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <type_traits>
#include <utility>

namespace async_detail {
template <class F>
void onMainThread(F fn) {
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    } else {
        fn();
    }
}
}  // namespace async_detail

// Runs fn(result) (fn() for QFuture<void>) on the main thread once `future` has a result, if
// `guard` still exists then. A cancelled future runs nothing.
template <class T, class F>
void whenDone(QFuture<T> future, QObject *guard, F fn) {
    QPointer<QObject> alive(guard);
    if constexpr (std::is_void_v<T>) {
        future.then(QtFuture::Launch::Sync, [alive, fn = std::move(fn)]() mutable {
            async_detail::onMainThread([alive, fn = std::move(fn)]() mutable {
                if (alive) fn();
            });
        });
    } else {
        future.then(QtFuture::Launch::Sync, [alive, fn = std::move(fn)](T result) mutable {
            async_detail::onMainThread(
                [alive, fn = std::move(fn), result = std::move(result)]() mutable {
                    if (alive) fn(std::move(result));
                });
        });
    }
}
