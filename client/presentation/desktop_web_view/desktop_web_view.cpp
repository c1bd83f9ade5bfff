/*
 * Shows a sign-in page in a top-level window and lets a callback stop chosen navigations. Opening
 * a window first destroys the previous one and wipes the data folder, then builds a profile, a
 * view and a page that consults the callback. When the callback takes an address, the page refuses
 * it and schedules the window's closing. A guarded static pointer tracks the window, which owns
 * itself and is deleted on close.
 */
#include "presentation/desktop_web_view/desktop_web_view.h"

#include <QDir>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "presentation/core/zelvor_dialog.h"

namespace {

// Hands each main-frame navigation to the flow before it is loaded.
class CallbackCatcher final : public QWebEnginePage {
  public:
    CallbackCatcher(QWebEngineProfile *profile, DesktopWebView::OnRequest onRequest,
                    std::function<void()> taken, QObject *parent)
        : QWebEnginePage(profile, parent),
          m_onRequest(std::move(onRequest)),
          m_taken(std::move(taken)) {}

  protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override {
        // Subframe navigations return early and never reach the callback, so an embedded frame
        // cannot complete the flow.
        if (!isMainFrame || !m_onRequest || !m_onRequest(url)) return true;
        m_taken();
        return false;
    }

  private:
    DesktopWebView::OnRequest m_onRequest;
    std::function<void()> m_taken;
};

}  // namespace

QPointer<DesktopWebView> &DesktopWebView::last() {
    // The guarded pointer turns null by itself when the window is deleted, so it needs no reset on
    // close.
    static QPointer<DesktopWebView> window;
    return window;
}

DesktopWebView *DesktopWebView::current() {
    return last();
}

QString DesktopWebView::dataFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
        .filePath(QStringLiteral("zelvor_dodozeda_webview"));
}

bool DesktopWebView::open(const QWidget *context, const QString &url, OnRequest onRequest) {
    // Deleted directly rather than closed, since closing would put off the deletion and the old
    // profile could still be using the folder removed next.
    if (last()) delete last().data();
    QDir(dataFolder()).removeRecursively();
    auto *window = new DesktopWebView(url, std::move(onRequest));
    last() = window;
    ZelvorDialog::placeInMiddle(window, context);
    window->show();
    return true;
}

DesktopWebView::DesktopWebView(const QString &url, OnRequest onRequest) : QWidget(nullptr) {
    setObjectName(QStringLiteral("desktopWebView"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("ZelvorDodozeda"));
    resize(375, 667);
    // A profile with a name can store data on disk; one built without a name would be off the
    // record. Both paths are set before a page uses the profile.
    auto *profile = new QWebEngineProfile(QStringLiteral("sso"), this);
    profile->setPersistentStoragePath(dataFolder() + QStringLiteral("/storage"));
    profile->setCachePath(dataFolder() + QStringLiteral("/cache"));
    auto *view = new QWebEngineView(this);
    m_view = view;
    QPointer<DesktopWebView> self(this);
    // The window closes once the current navigation has been refused.
    auto *page = new CallbackCatcher(
        profile, std::move(onRequest),
        [self] {
            // Closing waits for the next event loop turn because it deletes the window and its
            // page, and the page is still inside acceptNavigationRequest. The pointer is checked
            // again, as the window may have gone by then.
            QTimer::singleShot(0, [self] {
                if (self) self->close();
            });
        },
        view);
    view->setPage(page);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    view->load(QUrl(url));
}

// The page goes before the profile it was made on.
DesktopWebView::~DesktopWebView() {
    // Left to itself, QObject would delete the children in creation order, the profile first.
    // Deleting the view here takes the page, its child, along while the profile still exists.
    delete m_view;
}
