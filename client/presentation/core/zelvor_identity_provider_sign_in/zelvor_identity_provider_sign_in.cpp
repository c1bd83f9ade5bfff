/*
 * Runs a browser-based sign-in from a row of provider buttons to the completion screen. A press
 * requests an authorization address, stores the mode and the state under two storage keys, and
 * passes the address to a replaceable web view opener. The opener reports requested addresses to
 * onRequest, which uses up the stored values, compares the state and moves on to the callback
 * route. Storage is the only link between the two halves, so the values must be written before the
 * web view opens.
 */
#include "presentation/core/zelvor_identity_provider_sign_in/zelvor_identity_provider_sign_in.h"

#include <QPointer>

#include <QUrlQuery>
#include <QVBoxLayout>
#include "domain/core/async.h"

#include "domain/auth/auth_facade.h"
#include "domain/config/settings.h"
#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/utils.h"
#include "presentation/core/auth_dialog.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zelvor_dialog.h"
#include "presentation/core/zelvor_identity_provider_sign_in/identity_button.h"

namespace {

// The name is both the argument sent to ssoInit and the suffix of the button's object name, so
// changing it affects the request as well as widget lookups. The two keys are translation keys,
// one for each mode.
struct Provider {
    const char *name, *signInKey, *signUpKey, *icon;
};
// The buttons appear in the order of this table.
const Provider kProviders[] = {
    {"google", "sign_in_google", "sign_up_google", ":/assets/img/google_icon.svg"},
    {"github", "sign_in_github", "sign_up_github", ":/assets/img/github_icon.svg"},
    {"microsoft", "sign_in_microsoft", "sign_up_microsoft", ":/assets/img/microsoft_icon.svg"},
};

void showSsoDialog(QWidget *context, const QString &title, const QString &text) {
    // The AuthDialog starts without a parent and is adopted by the dialog's layout. The returned
    // future is dropped, as nothing depends on how the message is dismissed.
    ZelvorDialog::showSimpleDialog(context, title, new AuthDialog(text, nullptr));
}

QString callbackUrl() {
    return AppSettings::text(QStringLiteral("cloud/callbackUrl"),
                             QStringLiteral("https://dashboard.zelvor.example/client-callback"));
}

}  // namespace

// Returns a reference to a single function-local object, so assigning to it changes the opener for
// every instance of this widget. Until that happens the default answers false, and a press ends in
// the download notice.
ZelvorIdentityProviderSignIn::WebViewOpener &ZelvorIdentityProviderSignIn::webViewOpener() {
    static WebViewOpener opener = [](const QWidget *, const QString &,
                                     std::function<bool(const QUrl &)>) { return false; };
    return opener;
}

ZelvorIdentityProviderSignIn::ZelvorIdentityProviderSignIn(AccountDeps deps, bool isLogin,
                                                           QWidget *parent)
    : QWidget(parent), m_deps(deps), m_isLogin(isLogin) {
    setObjectName(QStringLiteral("identityProviders"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    for (const Provider &p : kProviders) {
        const QString provider = QString::fromLatin1(p.name);
        auto *button = new IdentityButton(
            localizedText(QString::fromLatin1(isLogin ? p.signInKey : p.signUpKey)),
            QString::fromLatin1(p.icon), [this, provider] { ssoButtonClick(provider); });
        button->setObjectName(QStringLiteral("btnSso_") + provider);
        column->addWidget(button);
    }
}

void ZelvorIdentityProviderSignIn::ssoButtonClick(const QString &provider) {
    // The reply arrives later, when the form may already be gone, so the callbacks hold a guarded
    // pointer and test it before use.
    QPointer<ZelvorIdentityProviderSignIn> self(this);
    whenDone(m_deps.auth.ssoInit(provider), this, [self](Result<SsoInitResponse> result) {
        if (!self) return;
        if (const Failure *f = failureOf(result)) {
            // A failure that arrives while the form is hidden is dropped silently, so no dialog
            // pops up over another screen.
            if (!self->isVisible()) return;
            const QString text = f->match(
                [](const Failure::ServerError &) { return QStringLiteral("Server error"); },
                [](const Failure::ErrorMessage &m) {
                    return m.errorMessage.isEmpty() ? QStringLiteral("Failed to start SSO")
                                                    : m.errorMessage;
                });
            showSsoDialog(self, QStringLiteral("SSO Error"), text);
            return;
        }
        const auto &reply = std::get<SsoInitResponse>(result);
        // Both values go to storage before the web view opens, because onRequest can run as soon
        // as it does. All providers share the same two keys, so only one flow can be pending at a
        // time.
        StorageManager::saveData(QStringLiteral("sso_action"), self->m_isLogin
                                                                   ? QStringLiteral("login")
                                                                   : QStringLiteral("register"));
        StorageManager::saveData(QStringLiteral("sso_state"), QString::fromStdString(reply.state));
        if (!self->isVisible()) return;
        QString url = QString::fromStdString(reply.authorizationUrl);
        // Turns an encoded plus back into a literal one throughout the address: "a%2Bb" becomes
        // "a+b". The match is case-sensitive, so "%2b" stays as it is.
        url.replace(QStringLiteral("%2B"), QStringLiteral("+"));
        // The web view can outlive this form. Once the form is gone the handler answers false, and
        // the address is loaded like any other.
        const bool opened = webViewOpener()(self, url, [self](const QUrl &requested) {
            return self ? self->onRequest(requested) : false;
        });
        if (!opened)
            showSsoDialog(self, QStringLiteral("SSO Login"),
                          QStringLiteral("To utilize SSO login, it is necessary to download the "
                                         "required software on your desktop. Please click the "
                                         "download button to acquire the software. Once the "
                                         "download is complete, please restart the application "
                                         "to enable SSO login functionality."));
    });
}

bool ZelvorIdentityProviderSignIn::onRequest(const QUrl &url) {
    if (!url.toString().contains(callbackUrl())) return false;
    const QUrlQuery query(url);
    // A callback address that lacks either item, such as one with only "error=denied", is left to
    // load. The stored values are not touched, so the flow stays pending.
    if (!query.hasQueryItem(QStringLiteral("code")) || !query.hasQueryItem(QStringLiteral("state")))
        return false;
    // Full decoding is needed to compare with the stored state in its plain form: "a%2Fb" in the
    // address is read as "a/b".
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    const QString state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    const auto action = StorageManager::readData(QStringLiteral("sso_action"));
    const auto expected = StorageManager::readData(QStringLiteral("sso_state"));
    // Deleted before the comparison, whatever its outcome, so a state is good for one callback
    // only. Repeating the same address finds nothing stored and ends in the error below.
    StorageManager::deleteData(QStringLiteral("sso_action"));
    StorageManager::deleteData(QStringLiteral("sso_state"));
    // The empty check matters: without it, an empty stored state would match a callback with an
    // empty state item.
    if (!expected || expected->isEmpty() || *expected != state) {
        if (isVisible())
            showSsoDialog(this, QStringLiteral("SSO Error"),
                          QStringLiteral("Sign-in could not be verified. Please try again."));
        // A rejected callback still counts as taken, so its page is not loaded.
        return true;
    }
    // With the form hidden the callback is consumed without navigating; the stored values are
    // already gone, so the user has to start again.
    if (!isVisible()) return true;
    // A missing action counts as a login.
    const bool isLogin = !action || *action == QStringLiteral("login");
    // If no screen is made for the route, the form simply stays where it is.
    if (QWidget *completion =
            ScreenRoutes::make(Routes::ssoCallback, {{QStringLiteral("code"), code},
                                                     {QStringLiteral("state"), state},
                                                     {QStringLiteral("isLogin"), isLogin}}))
        NavigationHelper::pushAndRemoveUntil(this, completion);
    return true;
}
