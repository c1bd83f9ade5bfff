// The desktop program's entry: error handlers, the container, the preference store's start-up
// move, fonts, then the shell with its window and tray.
#include "presentation/core/zelvor_identity_provider_sign_in/zelvor_identity_provider_sign_in.h"
#include "presentation/desktop_web_view/desktop_web_view.h"
#include "presentation/injection.h"
#include "presentation/quit_on_signal.h"
#include "presentation/run_zelvor.h"
#include "presentation/zelvor_application.h"

int main(int argc, char **argv) {
    QuitOnSignal::holdStopSignals();
    // The browser engine shares its graphics context with the program's windows.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    configureInjection();
    ZelvorApplication app(argc, argv);
    prepareZelvor();
    ZelvorIdentityProviderSignIn::webViewOpener() = &DesktopWebView::open;
    QuitOnSignal quit_on_signal;
    auto ui = runZelvor();
    const int status = ZelvorApplication::exec();
    QuitOnSignal::quitNow();
    return status;
}
