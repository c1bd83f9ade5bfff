#pragma once
// The live password-strength panel under a new-password field: five rules checked on every
// change of the field (edits and cursor moves alike), a row of five bars counting the rules
// met, and the rules listed in colour. The host learns after every check whether all hold.
#include "presentation/password_validator/conditions_helper.h"

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

class QLineEdit;
class QLabel;

// One bar of the row: a fully rounded bar in the met or the neutral colour.
class ValidationBarComponent final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ValidationBarComponent)

  public:
    explicit ValidationBarComponent(int panelWidth, QWidget *parent = nullptr);
    void setColor(const QColor &color);
    QColor color() const { return m_color; }

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    int m_panelWidth;
    QColor m_color;
};

// One rule line: a dot and the rule text in the line's colour.
class ValidationTextWidget final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ValidationTextWidget)

  public:
    ValidationTextWidget(const QString &text, int panelWidth, bool withInfoIcon,
                         QWidget *parent = nullptr);
    void setColor(const QColor &color);
    QColor color() const { return m_color; }
    QString text() const;

  private:
    class Dot;
    Dot *m_dot;
    QLabel *m_text;
    QColor m_color;
};

class ZelvorPasswordValidator final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ZelvorPasswordValidator)

  public:
    static constexpr int kHeight = 110;
    static constexpr int kRequiredLength = 8;
    static constexpr int kRequiredCount = 1;
    static constexpr std::array<const char *, 5> kRules = {
        "At least - characters", "- Uppercase letter", "- Lowercase letter", "- Numeric character",
        "- Special character"};
    static inline const QColor kNeutral = QColor::fromRgba(0xFFD3D3D3);
    static inline const QColor kMet = QColor::fromRgba(0xFF2EE292);
    static inline const QColor kUnmet = QColor::fromRgba(0xFFF9433E);
    static inline const QString kSpecialHint = QStringLiteral("!@#'$%^&*()-+<>?,.");

    ZelvorPasswordValidator(QLineEdit *controller, std::function<void(bool)> onChanged, int width,
                            QWidget *parent = nullptr);

    const ConditionsHelper &conditions() const { return m_helper; }
    bool untouched() const { return m_untouched; }

  private:
    void check();
    void redraw();

    QPointer<QLineEdit> m_controller;
    std::function<void(bool)> m_onChanged;
    ConditionsHelper m_helper;
    bool m_untouched = true;
    std::array<std::optional<bool>, 5> m_last;
    std::array<ValidationBarComponent *, 5> m_bars{};
    std::array<ValidationTextWidget *, 5> m_lines{};
};
