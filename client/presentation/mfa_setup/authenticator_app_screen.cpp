/*
 * Lists three sign-in factors as tiles with their state and lets the user turn each on or off. The
 * page asks the MFA bloc for the settings, and onState stores the answer and redraws the labels. A
 * tap reads the stored settings to choose between a confirmation for a factor that is on and the
 * set-up for one that is off. After a successful disabling, or enabling of e-mail, the settings
 * are asked for again, so the labels follow what the bloc reports and not what was tapped.
 */
#include "presentation/mfa_setup/authenticator_app_screen.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "application/mfa/mfa_bloc.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/utils.h"
#include "presentation/core/account_widgets.h"
#include "presentation/core/zelvor_dialog.h"
#include "presentation/mfa_setup/authenticator_app_setup_screen.h"
#include "presentation/mfa_setup/mfa_dialog.h"
#include "presentation/mfa_setup/phone_number_screen.h"

namespace {

// One rounded, outlined factor tile; a press anywhere on it taps it.
class FactorTile final : public QWidget {
  public:
    // The key is both the object name and the selector in the style sheet, which keeps the border
    // off the labels inside. A QWidget subclass like this one paints a style sheet background only
    // with WA_StyledBackground set. The caller keeps its pointer to the status label and goes on
    // updating it, while the layout makes the tile its parent.
    FactorTile(const QString &key, const QString &name, QLabel *status, std::function<void()> onTap)
        : m_onTap(std::move(onTap)) {
        setObjectName(key);
        setAttribute(Qt::WA_StyledBackground);
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(QStringLiteral("#%1 { border: 1px solid #4A4A4A; border-radius: 12px;"
                                     " background: #0E0E0E; }")
                          .arg(key));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(16, 12, 12, 12);
        auto *texts = new QVBoxLayout;
        texts->addWidget(AccountUi::text(name, 16, 600));
        texts->addWidget(status);
        row->addLayout(texts, 1);
        QLabel *arrow =
            AccountUi::picture(QStringLiteral(":/assets/img/right_arrow.svg"), QSize(18, 18));
        row->addWidget(arrow);
    }

  protected:
    // Acts on release and tests the position, so pressing the tile and letting go outside it
    // cancels the tap.
    void mouseReleaseEvent(QMouseEvent *event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onTap();
    }

  private:
    std::function<void()> m_onTap;
};

// These tables are indexed by the value of Factor: app is 0, sms 1 and email 2. A change in the
// order of the enum must be made here too, and in the flags of redraw.
const char *const kTileKeys[] = {"tileAuthenticatorApp", "tileSms", "tileEmail"};
const char *const kTileNames[] = {"Authenticator App", "SMS", "Email"};
const char *const kDialogTitles[] = {"Disable authenticator app", "Disable SMS codes",
                                     "Disable e-mail codes"};

}  // namespace

AuthenticatorAppScreen::AuthenticatorAppScreen(AccountDeps deps, QWidget *parent)
    : BasePage(parent, deps.clock), m_deps(deps) {
    setObjectName(QStringLiteral("authenticatorAppScreen"));
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    column->addWidget(AccountUi::text(
        QStringLiteral("This is an extra layer of security for your account. Each time you log in "
                       "you will have to enter an authentication code to verify your identity. "),
        14, 400, QColor(0xD0, 0xD0, 0xD0)));
    for (int i = 0; i < 3; ++i) {
        m_status[i] = AccountUi::text(QString(), 13, 600);
        m_status[i]->setObjectName(QString::fromLatin1(kTileKeys[i]) + QStringLiteral("Status"));
        // With i at 1 this is Factor::sms, in the tile tileSms with the label tileSmsStatus. The
        // lambda takes its own copy of factor, because it runs after the loop has ended.
        const auto factor = static_cast<Factor>(i);
        column->addWidget(new FactorTile(QString::fromLatin1(kTileKeys[i]),
                                         QString::fromLatin1(kTileNames[i]), m_status[i],
                                         [this, factor] { tap(factor); }));
    }
    column->addStretch(1);
    setContent(mfaPageContent(QStringLiteral("MFA Settings"), true, body));
    // Subscribes before the settings are requested, so that the answer finds its listener. The
    // redraw in between fills the labels while no settings are known.
    listenToMfa(this, m_deps.mfa, [this](const MfaState &state) { onState(state); });
    redraw();
    m_deps.mfa.add(MFASettingEvent{});
}

void AuthenticatorAppScreen::redraw() {
    const std::optional<bool> flags[3] = {m_settings ? m_settings->appAuthEnabled : std::nullopt,
                                          m_settings ? m_settings->smsAuthEnabled : std::nullopt,
                                          m_settings ? m_settings->emailAuthEnabled : std::nullopt};
    for (int i = 0; i < 3; ++i) {
        const bool on = isOn(flags[i]);
        m_status[i]->setText(on ? QStringLiteral("Enabled") : QStringLiteral("Disabled"));
        m_status[i]->setStyleSheet(
            QStringLiteral("QLabel { color: %1; font-size: 13px; font-weight: 600; }")
                .arg(on ? QStringLiteral("#61E3A7") : QStringLiteral("#F9433E")));
    }
}

// The app and SMS set-ups both need the account's e-mail address from the settings; without one,
// and so until the first settings arrive, a tap on those tiles does nothing. Turning e-mail on has
// no page of its own and just sends an event.
void AuthenticatorAppScreen::tap(Factor factor) {
    const std::optional<QString> email =
        m_settings && m_settings->email ? std::optional(QString::fromStdString(*m_settings->email))
                                        : std::nullopt;
    switch (factor) {
        case Factor::app:
            if (m_settings && isOn(m_settings->appAuthEnabled)) return confirmDisable(factor);
            if (email) {
                // No access code is put into the facts here; its absence is what makes the finish
                // page end a set-up instead of completing a sign-in.
                MfaFacts facts;
                facts.email = email;
                NavigationHelper::push(this, new AuthenticatorAppSetupScreen(m_deps, facts));
            }
            return;
        case Factor::sms:
            if (m_settings && isOn(m_settings->smsAuthEnabled)) return confirmDisable(factor);
            if (email) {
                MfaFacts facts;
                facts.email = email;
                NavigationHelper::push(this, new PhoneNumberScreen(m_deps, facts));
            }
            return;
        case Factor::email:
            if (m_settings && isOn(m_settings->emailAuthEnabled)) return confirmDisable(factor);
            m_deps.mfa.add(EnableEmailMFAEvent{});
            return;
    }
}

// Runs the dialog in a nested event loop, so the code after exec waits until it closes. The dialog
// lives on the stack: the callbacks can capture locals by reference, and m_dialog must be cleared
// after exec, or it would dangle once this function returns.
void AuthenticatorAppScreen::confirmDisable(Factor factor) {
    QDialog dialog(this, Qt::FramelessWindowHint | Qt::Dialog);
    dialog.setObjectName(QStringLiteral("mfaDialogWindow"));
    dialog.setAttribute(Qt::WA_TranslucentBackground);
    auto *layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    bool disable = false;
    layout->addWidget(new MFADialog(
        QString::fromLatin1(kDialogTitles[static_cast<int>(factor)]),
        [&] {
            disable = true;
            dialog.accept();
        },
        [&] { dialog.reject(); }, &dialog));
    dialog.setFixedWidth(300);
    dialog.adjustSize();
    ZelvorDialog::placeInMiddle(&dialog, this);
    m_dialog = &dialog;
    dialog.exec();
    m_dialog = nullptr;
    // Only the confirm callback sets this, so a dialog cancelled or closed with Escape sends no
    // event.
    if (!disable) return;
    DisableMFAEvent event;
    if (factor == Factor::app) event.disableAppAuth = true;
    if (factor == Factor::sms) event.disableSmsAuth = true;
    if (factor == Factor::email) event.disableEmailAuth = true;
    m_deps.mfa.add(event);
}

void AuthenticatorAppScreen::onState(const MfaState &state) {
    const QString fallback = QStringLiteral("Something went wrong");
    if (const auto *s = std::get_if<MFASettingState>(&state)) {
        // A failed read leaves the earlier settings and labels in place.
        if (const Failure *f = failureOf(s->option)) {
            AppUtils::showFlushBar(this, AccountUi::failureText(*f, fallback));
        } else {
            m_settings = std::get<SettingData>(s->option);
            redraw();
        }
        return;
    }
    // Both kinds of change carry the same result type and share the handling below. The pointer
    // refers into state, so it must not outlive this call; it stays null for a state that is
    // neither, which is then ignored. A failure shows its own text, a plain false the general one,
    // and true reloads the settings.
    const Result<bool> *changed = nullptr;
    if (const auto *s = std::get_if<DisableMFAState>(&state)) changed = &s->option;
    if (const auto *s = std::get_if<EnableEmailMFAState>(&state)) changed = &s->option;
    if (!changed) return;
    if (const Failure *f = failureOf(*changed)) {
        AppUtils::showFlushBar(this, AccountUi::failureText(*f, fallback));
    } else if (!std::get<bool>(*changed)) {
        AppUtils::showFlushBar(this, QStringLiteral("Something went wrong!"));
    } else {
        m_deps.mfa.add(MFASettingEvent{});
        redraw();
    }
}
