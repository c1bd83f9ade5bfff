/*
 * Shows pages as a widget stack and ties a promise to each pushed page, keyed by the page's
 * pointer. push() starts the promise and hands out its future; close() takes the page off the
 * stack, then delivers the result and finishes the promise. The replacing moves push the new page
 * first and close old ones after it, so the stack is not empty in between.
 */
#include "presentation/common/navigation_helper.h"

#include <QPromise>

#include "application/core/bloc.h"

Navigator::Navigator(QWidget *parent) : QStackedWidget(parent) {}

Navigator::~Navigator() {
    // Pages still open finish without a result, so their futures complete with resultCount() 0
    // instead of staying pending.
    for (auto &[page, promise] : m_results) promise->finish();
}

QFuture<QVariant> Navigator::push(QWidget *page) {
    auto promise = std::make_shared<QPromise<QVariant>>();
    promise->start();
    m_results[page] = promise;
    addWidget(page);
    setCurrentWidget(page);
    emit pagesChanged();
    return promise->future();
}

void Navigator::close(QWidget *page, const QVariant &result) {
    removeWidget(page);
    // The page goes later (it may be what asked to close), but hears no state from now on.
    BlocBase::stopListening(page);
    page->deleteLater();
    if (auto it = m_results.find(page); it != m_results.end()) {
        it->second->addResult(result);
        it->second->finish();
        m_results.erase(it);
    }
}

void Navigator::pop(const QVariant &result) {
    if (count() <= 1) return;
    close(currentWidget(), result);
    // With three pages, closing index 2 leaves a count of 2 and shows index 1.
    setCurrentIndex(count() - 1);
    emit pagesChanged();
}

QFuture<QVariant> Navigator::replace(QWidget *page) {
    // Must be read before push(), which makes the new page current.
    QWidget *old = currentWidget();
    QFuture<QVariant> future = push(page);
    if (old) close(old, {});
    emit pagesChanged();
    return future;
}

QFuture<QVariant> Navigator::pushAndRemoveUntil(QWidget *page) {
    // The new page is appended last, so closing index 0 until one page is left spares it.
    QFuture<QVariant> future = push(page);
    while (count() > 1) close(widget(0), {});
    emit pagesChanged();
    return future;
}

Navigator *Navigator::of(QWidget *context) {
    for (QWidget *w = context; w; w = w->parentWidget())
        if (auto *navigator = qobject_cast<Navigator *>(w)) return navigator;
    return NavigationService::navigatorKey();
}

QFuture<QVariant> NavigationHelper::push(QWidget *context, QWidget *screen) {
    return Navigator::of(context)->push(screen);
}

QFuture<QVariant> NavigationHelper::navigate(QWidget *context, QWidget *screen, bool popSelf) {
    return popSelf ? replace(context, screen) : push(context, screen);
}

QFuture<QVariant> NavigationHelper::pushAndRemoveUntil(QWidget *context, QWidget *screen) {
    return Navigator::of(context)->pushAndRemoveUntil(screen);
}

QFuture<QVariant> NavigationHelper::replace(QWidget *context, QWidget *screen) {
    return Navigator::of(context)->replace(screen);
}

QPointer<Navigator> &NavigationService::navigatorKey() {
    static QPointer<Navigator> key;
    return key;
}
