#pragma once
#include <QFuture>
#include <QPointer>
#include <QStackedWidget>
#include <QVariant>
#include <map>
#include <memory>

template <class T>
class QPromise;

// A stack of full-window pages; pages beneath the top one stay alive. Each page's result
// completes when the page is closed (with the value it was popped with, or an empty value).
class Navigator final : public QStackedWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Navigator)

  public:
    explicit Navigator(QWidget *parent = nullptr);
    ~Navigator() override;

    QFuture<QVariant> push(QWidget *page);
    // Closes the top page with `result`; the last page stays.
    void pop(const QVariant &result = {});
    QFuture<QVariant> replace(QWidget *page);
    // `page` becomes the only page.
    QFuture<QVariant> pushAndRemoveUntil(QWidget *page);
    int depth() const { return count(); }
    QWidget *top() const { return currentWidget(); }

    // The navigator `context` lies in, else the root one.
    static Navigator *of(QWidget *context);

  signals:
    void pagesChanged();

  private:
    void close(QWidget *page, const QVariant &result);
    std::map<QWidget *, std::shared_ptr<QPromise<QVariant>>> m_results;
};

// The page moves every screen uses; `context` is any widget of the screen that asks.
class NavigationHelper {
  public:
    static QFuture<QVariant> push(QWidget *context, QWidget *screen);
    // popSelf: the new page replaces the current one.
    static QFuture<QVariant> navigate(QWidget *context, QWidget *screen, bool popSelf = false);
    static QFuture<QVariant> pushAndRemoveUntil(QWidget *context, QWidget *screen);
    static QFuture<QVariant> replace(QWidget *context, QWidget *screen);
};

// The root navigator, for code that has no screen of its own (the daemon binding's messages).
class NavigationService {
  public:
    static QPointer<Navigator> &navigatorKey();
};
