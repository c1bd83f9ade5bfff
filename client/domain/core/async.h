#pragma once
// How asynchronous answers come back to the user-interface thread.
//
// Operations answer QFutures, finished on the user-interface thread: a daemon call runs on a
// thread of its own but hands its reply back to be finished there, so that no continuation is
// attached to a future that another thread is finishing. A continuation that touches program
// state goes through whenDone, which runs it on the main thread and only while its guard
// object still exists.
#include <QCoreApplication>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QThread>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "domain/core/clock.h"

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

// Runs onValue(result) once `future` has a result, or onFailed() when it ended in an exception,
// on the main thread and only if `guard` still exists then. A cancelled future runs nothing.
// Unlike a continuation given `guard` as its context, this never reaches a guard that went
// away while the answer was under way (Qt 6.4 asserts on such a context).
template <class T, class V, class E>
void whenSettled(QFuture<T> future, QObject *guard, V onValue, E onFailed) {
    QPointer<QObject> alive(guard);
    future.then(QtFuture::Launch::Sync, [alive, onValue = std::move(onValue),
                                         onFailed = std::move(onFailed)](QFuture<T> done) mutable {
        std::optional<T> value;
        try {
            value = done.result();
        } catch (...) {
        }
        async_detail::onMainThread([alive, onValue = std::move(onValue),
                                    onFailed = std::move(onFailed),
                                    value = std::move(value)]() mutable {
            if (!alive) return;
            if (value)
                onValue(std::move(*value));
            else
                onFailed();
        });
    });
}

// Answers the future's result, or nothing when `timeout` passes first on `clock`. The wait
// only ends the waiting: the operation behind `future` runs on, and its late answer is dropped,
// as is an answer that arrives after `guard` is gone.
template <class T>
QFuture<std::optional<T>> within(QFuture<T> future, std::chrono::milliseconds timeout, Clock &clock,
                                 QObject *guard) {
    struct Race {
        QPromise<std::optional<T>> promise;
        std::unique_ptr<ClockTimer> timer;
        bool settled = false;
        void settle(std::optional<T> value) {
            if (settled) return;
            settled = true;
            promise.addResult(std::move(value));
            promise.finish();
        }
    };
    auto race = std::make_shared<Race>();
    race->promise.start();
    QFuture<std::optional<T>> answer = race->promise.future();
    std::weak_ptr<Race> weak = race;
    race->timer = clock.start(timeout, [weak] {
        if (auto r = weak.lock()) r->settle(std::nullopt);
    });
    whenDone(std::move(future), guard, [race](T value) {
        race->settle(std::move(value));
        race->timer.reset();
    });
    return answer;
}

// A future that already holds `value`.
template <class T>
QFuture<T> readyFuture(T value) {
    QPromise<T> promise;
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return promise.future();
}
