/*
 * Holds what the multi-factor screens share: routing bloc states to a page, framing its content
 * and ending a sign-in. A screen wraps its body with mfaPageContent and registers through
 * listenToMfa, and its state handler may finish in completeMfaSignIn. None of the three keeps
 * state of its own.
 */
#include "presentation/mfa_setup/mfa_facts.h"

#include <QVBoxLayout>

#include "application/mfa/mfa_bloc.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/storage_manager.h"
#include "presentation/common/utils.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/progress_loader/base_mixin.h"
#include "presentation/core/screen_routes.h"
#include "presentation/core/zc_app_bar.h"

void listenToMfa(BasePage *page, MfaBloc &bloc, std::function<void(const MfaState &)> onState) {
    bloc.listen(page, [page, onState = std::move(onState)](const MfaState &state) {
        // Loading states skip the onTop test, so a page covered by another still takes its overlay
        // down.
        if (std::holds_alternative<MFAShowLoading>(state)) {
            page->showLoading(nullptr);
        } else if (std::holds_alternative<MFAHideLoading>(state)) {
            page->hideLoading();
        } else if (AccountUi::onTop(page)) {
            onState(state);
        }
    });
}

QWidget *mfaPageContent(const QString &title, bool showBack, QWidget *body) {
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    ZelvorAppBar::Options bar;
    bar.showBack = showBack;
    column->addWidget(new ZelvorAppBar(title, bar, content));
    column->addWidget(AccountUi::scrollPage(body), 1);
    return content;
}

void completeMfaSignIn(QWidget *context, const Result<User> &result) {
    if (const Failure *f = failureOf(result)) {
        AppUtils::showFlushBar(context,
                               AccountUi::failureText(*f, QStringLiteral("Something went wrong")));
        return;
    }
    // Signed in: the errors of the codes refused before no longer hold.
    AppUtils::hideErrorFlushBars(context);
    // Past the failure return the result holds a User, so std::get does not throw; the session is
    // saved before the picker is made.
    StorageManager::saveUserSession(std::get<User>(result));
    if (QWidget *picker = ScreenRoutes::make(Routes::switchAccount))
        NavigationHelper::pushAndRemoveUntil(context, picker);
}
