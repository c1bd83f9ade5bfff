#pragma once
#include <QWidget>
#include <functional>
#include <memory>

#include "application/language/langauge_bloc.h"

class QVBoxLayout;

// The language list, opened from the side menu. Choosing a row stores the language, tells the
// shell, closes the side menu and starts afresh on the home page.
class ChangeLanguageScreen final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ChangeLanguageScreen)

  public:
    explicit ChangeLanguageScreen(std::function<void()> closeDrawer, QWidget *parent = nullptr);
    ~ChangeLanguageScreen() override;

  private:
    void draw(const LanguageState &state);
    void choose(const QString &code);

    std::function<void()> m_closeDrawer;
    std::unique_ptr<LanguageBloc> m_bloc;
    QVBoxLayout *m_rows;
};
