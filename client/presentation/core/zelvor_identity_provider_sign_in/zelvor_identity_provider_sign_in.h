#pragma once
// The identity-provider buttons of the sign-in and sign-up forms. A press asks the cloud for the
// provider's authorization address, remembers the mode and the flow's state, and opens the
// address in the desktop web view; the web view hands back each address it is sent to, and the
// client-callback address with a code completes the flow.
#include <QWidget>
#include <functional>

#include "presentation/core/account_deps.h"

class ZelvorIdentityProviderSignIn final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorIdentityProviderSignIn)

  public:
    // Opens `url` in a desktop web view over the program's window (the one `context` lies in)
    // and calls `onRequest` with every address it requests; answers false when no web view is
    // available here.
    using WebViewOpener = std::function<bool(const QWidget *context, const QString &url,
                                             std::function<bool(const QUrl &)> onRequest)>;
    // The desktop web view of this program; tests put their own in its place.
    static WebViewOpener &webViewOpener();

    ZelvorIdentityProviderSignIn(AccountDeps deps, bool isLogin, QWidget *parent = nullptr);

    // A requested address: answers true when it was the callback and is not to be loaded.
    // Only a callback carrying the state of the pending flow is accepted: any other one (or one
    // with no flow pending) ends the flow with "SSO Error", since a forged callback could sign a
    // person into someone else's account.
    bool onRequest(const QUrl &url);

  private:
    void ssoButtonClick(const QString &provider);

    AccountDeps m_deps;
    bool m_isLogin;
};
