/*
 * Shows the languages that the bloc reports as tappable rows and applies the one tapped. Each
 * state from the bloc goes to draw(), which rebuilds all the rows. A tap runs the row's callback
 * into choose(), which informs the bloc and then the shell, and ends by navigating to a new home
 * page.
 */
#include "presentation/change_language/change_language_screen.h"

#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "presentation/common/localization/translations.h"
#include "presentation/common/navigation_helper.h"
#include "presentation/common/theme_manager.h"
#include "presentation/common/widget_keys.h"
#include "presentation/core/app_widget.h"
#include "presentation/core/zc_app_bar.h"
#include "presentation/core/zc_divider.h"
#include "presentation/core/zc_scale.h"
#include "presentation/injection.h"

namespace {

// One language: its name, and the check mark when it is the chosen one.
class LanguageRow final : public QWidget {
  public:
    LanguageRow(const LanguageModel &language, AppTheme theme, std::function<void()> onTap)
        : m_onTap(std::move(onTap)) {
        auto *row = new QHBoxLayout(this);
        auto *name = new QLabel(language.value, this);
        const QColor color = language.selected ? ThemeManager::selectedEntry(theme)
                                               : ThemeManager::unselectedEntry(theme);
        name->setStyleSheet(
            QStringLiteral("font-size: %1px; color: %2;").arg(zcScaled(16)).arg(color.name()));
        row->addWidget(name, 1);
        if (language.selected) {
            auto *check = new QLabel(this);
            check->setObjectName(QStringLiteral("selectedMark"));
            check->setPixmap(QIcon(QStringLiteral(":/assets/img/right_check.svg"))
                                 .pixmap(zcScaled(20), zcScaled(10)));
            row->addWidget(check);
        }
    }

  protected:
    void mouseReleaseEvent(QMouseEvent *e) override {
        // The release must fall inside the row, so a press can be taken back by dragging off it.
        if (rect().contains(e->position().toPoint())) m_onTap();
    }

  private:
    std::function<void()> m_onTap;
};

}  // namespace

ChangeLanguageScreen::ChangeLanguageScreen(std::function<void()> closeDrawer, QWidget *parent)
    : QWidget(parent),
      m_closeDrawer(std::move(closeDrawer)),
      m_bloc(getIt().create<LanguageBloc>()) {
    setObjectName(QStringLiteral("changeLanguageScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(
        new ZelvorAppBar(localizedText(QStringLiteral("drawer_language_tab")), {}, this));
    m_rows = new QVBoxLayout;
    column->addLayout(m_rows);
    column->addStretch();
    // Listening starts before GetLanguage is added, so the state that answers it cannot be missed.
    m_bloc->listen(this, [this](const LanguageState &state) { draw(state); });
    m_bloc->add(GetLanguage{});
}

ChangeLanguageScreen::~ChangeLanguageScreen() = default;

void ChangeLanguageScreen::draw(const LanguageState &state) {
    // Takes the first item until the layout is empty and takeAt() returns null. A layout item does
    // not own its widget, so both are deleted; dividers lie in the same layout and go the same
    // way.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    AppWidget *shell = AppWidget::of(this);
    // The theme is read afresh on every draw. A screen with no shell above it is drawn in the dark
    // colours.
    const AppTheme theme = shell ? shell->theme() : AppTheme::dark;
    for (std::size_t i = 0; i < state.languageList.size(); ++i) {
        const LanguageModel &language = state.languageList[i];
        // The code is captured by value, because `language` refers into the state, which need not
        // live until the tap. The row gets its parent when the layout takes it.
        auto *row =
            new LanguageRow(language, theme, [this, code = language.code] { choose(code); });
        // Rows are named by position, so the first row's name is the prefix followed by 0.
        row->setObjectName(WidgetKeys::languageRowPrefix + QString::number(i));
        m_rows->addWidget(row);
        m_rows->addWidget(new ZelvorDivider(QColor(255, 255, 255, 60), this));
    }
}

// Navigation stays last, since the steps before it use this screen's members and look up the shell
// from its place in the widget tree.
void ChangeLanguageScreen::choose(const QString &code) {
    m_bloc->add(ChangeLanguageClick{code});
    if (AppWidget *shell = AppWidget::of(this)) shell->appBloc().add(ChangeLanguagePressed{code});
    // The callback may be empty, and calling an empty std::function throws.
    if (m_closeDrawer) m_closeDrawer();
    NavigationHelper::pushAndRemoveUntil(this, AppWidget::makeHomePage());
}
