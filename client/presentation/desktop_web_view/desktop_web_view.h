#pragma once
// The desktop web view window of the single sign-on on Linux: 375 x 667, over the program's
// window and inside the screen, its data in a folder of its own that is cleared before each
// flow, so that no earlier identity-provider sign-in is reused. Every address the window is sent to
// goes to the flow first; one the flow takes (the callback) is not loaded, and the window closes.
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>

class DesktopWebView final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DesktopWebView)

  public:
    using OnRequest = std::function<bool(const QUrl &)>;

    // Closes the window opened before, clears the data folder and opens `url` in a new window
    // placed in the middle of the program's window (the one `context` lies in).
    static bool open(const QWidget *context, const QString &url, OnRequest onRequest);
    // The window open now, if any.
    static DesktopWebView *current();
    // The folder the windows keep their data in.
    static QString dataFolder();

    ~DesktopWebView() override;

  private:
    DesktopWebView(const QString &url, OnRequest onRequest);
    static QPointer<DesktopWebView> &last();

    QWidget *m_view = nullptr;
};
