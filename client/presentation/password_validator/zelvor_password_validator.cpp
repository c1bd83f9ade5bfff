/*
 * Draws the panel and re-evaluates the rules whenever the watched field sends a notification.
 * check() runs the tests through the helper, which holds the table of results, then tells the host
 * and calls redraw(). One index order, that of kRules, is shared by the table, the remembered
 * results and the text lines. The bars follow the number of rules met, not particular rules.
 */
#include "presentation/password_validator/zelvor_password_validator.h"

#include "presentation/password_validator/validator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

namespace {

int scaled(int panelWidth, double factor) {
    return std::max(1, static_cast<int>(panelWidth * factor + 0.5));
}

// Replaces the first dash with the number: "At least - characters" with 8 becomes "At least 8
// characters". A text without a dash is returned as it is.
QString shownText(const QString &rule, int count) {
    QString text = rule;
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    if (dash >= 0) text.replace(dash, 1, QString::number(count));
    return text;
}

}  // namespace

ValidationBarComponent::ValidationBarComponent(int panelWidth, QWidget *parent)
    : QWidget(parent), m_panelWidth(panelWidth), m_color(ZelvorPasswordValidator::kNeutral) {
    setFixedHeight(scaled(panelWidth, 0.015));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ValidationBarComponent::setColor(const QColor &color) {
    // Each check sets all the bars again, so an unchanged colour skips the repaint.
    if (m_color == color) return;
    m_color = color;
    update();
}

void ValidationBarComponent::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    // The row of bars has no spacing; this margin on both sides makes the gap between neighbours.
    const int margin = scaled(m_panelWidth, 0.005);
    const QRectF bar = QRectF(rect()).adjusted(margin, 0, -margin, 0);
    // Half the height as radius turns the ends into semicircles.
    const double radius = bar.height() / 2;
    painter.drawRoundedRect(bar, radius, radius);
}

// A plain painted circle. Its colour is a bare field, so whoever changes it must also call
// update().
class ValidationTextWidget::Dot final : public QWidget {
  public:
    Dot(int diameter, QWidget *parent) : QWidget(parent) { setFixedSize(diameter, diameter); }
    QColor color;

  protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(rect());
    }
};

ValidationTextWidget::ValidationTextWidget(const QString &text, int panelWidth, bool withInfoIcon,
                                           QWidget *parent)
    : QWidget(parent),
      m_dot(new Dot(scaled(panelWidth, 0.03), this)),
      m_text(new QLabel(text, this)) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_dot);
    row->addSpacing(scaled(panelWidth, 0.03));
    QFont font = m_text->font();
    font.setPixelSize(12);
    font.setWeight(QFont::Normal);
    m_text->setFont(font);
    row->addWidget(m_text);
    row->addSpacing(5);
    if (withInfoIcon) {
        auto *info = new QLabel(this);
        info->setObjectName(QStringLiteral("passwordSpecialInfo"));
        info->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(14, 14));
        info->setToolTip(ZelvorPasswordValidator::kSpecialHint);
        row->addWidget(info);
    }
    row->addStretch();
    // Sets the dot, the label and m_color together; before this the dot has no valid colour.
    setColor(ZelvorPasswordValidator::kNeutral);
}

// The label is coloured through its style sheet, and name() writes the colour as #rrggbb without
// alpha: kMet becomes #2ee292.
void ValidationTextWidget::setColor(const QColor &color) {
    m_color = color;
    m_dot->color = color;
    m_dot->update();
    m_text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color.name()));
}

QString ValidationTextWidget::text() const {
    return m_text->text();
}

// Nothing is checked here, even if the field already has text: the panel stays neutral and the
// host hears nothing until the first notification. With a null field the panel is only a static
// list.
ZelvorPasswordValidator::ZelvorPasswordValidator(QLineEdit *controller,
                                                 std::function<void(bool)> onChanged, int width,
                                                 QWidget *parent)
    : QWidget(parent), m_controller(controller), m_onChanged(std::move(onChanged)) {
    setObjectName(QStringLiteral("passwordValidator"));
    setFixedSize(width, kHeight);
    // The table must be filled before any check, since redraw() reads one entry of it per line.
    m_helper.setSelectedCondition();

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *bars = new QWidget(this);
    auto *barRow = new QHBoxLayout(bars);
    barRow->setContentsMargins(0, 0, 0, 0);
    barRow->setSpacing(0);
    for (size_t i = 0; i < m_bars.size(); ++i) {
        m_bars[i] = new ValidationBarComponent(width, bars);
        m_bars[i]->setObjectName(QStringLiteral("passwordBar%1").arg(i));
        barRow->addWidget(m_bars[i]);
    }
    // The stretch factors 3 and 7 divide the fixed height between the bars and the lines.
    column->addWidget(bars, 3);

    auto *lines = new QWidget(this);
    auto *lineColumn = new QVBoxLayout(lines);
    lineColumn->setContentsMargins(0, 0, 0, 0);
    lineColumn->setSpacing(0);
    for (size_t i = 0; i < m_lines.size(); ++i) {
        // Rule 0 is the length rule and needs 8; the others need one matching character.
        const int count = i == 0 ? kRequiredLength : kRequiredCount;
        m_lines[i] = new ValidationTextWidget(shownText(QString::fromLatin1(kRules[i]), count),
                                              width, i == 4, lines);
        m_lines[i]->setObjectName(QStringLiteral("passwordRule%1").arg(i));
        lineColumn->addWidget(m_lines[i], 1);
    }
    column->addWidget(lines, 7);

    if (m_controller) {
        // Every change notification counts: edits, cursor moves and selection changes.
        connect(m_controller, &QLineEdit::textChanged, this, &ZelvorPasswordValidator::check);
        connect(m_controller, &QLineEdit::cursorPositionChanged, this,
                &ZelvorPasswordValidator::check);
        connect(m_controller, &QLineEdit::selectionChanged, this, &ZelvorPasswordValidator::check);
    }
}

// Does nothing once the field is gone, as QPointer then reads null. For "Abcdefg1" four rules hold
// and the special character is missing, so the host gets false; adding "!" makes it true.
void ZelvorPasswordValidator::check() {
    if (!m_controller) return;
    // Set before redraw(), so that from the first notification on, a mere cursor move included,
    // unmet rules turn from neutral to the unmet colour.
    m_untouched = false;
    // Evaluation order: length, uppercase, numeric, special, lowercase (rule indices 0,1,3,4,2).
    struct Step {
        size_t rule;
        int count;
        bool (*test)(const QString &, int);
    };
    static constexpr Step steps[] = {{0, kRequiredLength, Validator::hasMinLength},
                                     {1, kRequiredCount, Validator::hasMinUppercase},
                                     {3, kRequiredCount, Validator::hasMinNumericChar},
                                     {4, kRequiredCount, Validator::hasMinSpecialChar},
                                     {2, kRequiredCount, Validator::hasMinLowercase}};
    for (const Step &step : steps) {
        // Results are stored by rule index, not by position in the steps, because the two orders
        // differ.
        m_last[step.rule] =
            m_helper.checkCondition(step.count, step.test, m_controller,
                                    QString::fromLatin1(kRules[step.rule]), m_last[step.rule]);
    }
    const bool allMet = m_helper.metCount() == static_cast<int>(m_helper.conditions().size());
    // The host is told after each check, even if the verdict is the same as before, so it must
    // accept repeats.
    if (m_onChanged) m_onChanged(allMet);
    redraw();
}

// With two rules met the first two bars light up, whichever rules they are. The lines show which
// ones, each reading its own table entry.
void ZelvorPasswordValidator::redraw() {
    const int met = m_helper.metCount();
    for (int i = 0; i < static_cast<int>(m_bars.size()); ++i)
        m_bars[i]->setColor(i < met ? kMet : kNeutral);
    const auto &conditions = m_helper.conditions();
    for (size_t i = 0; i < m_lines.size(); ++i) {
        m_lines[i]->setColor(m_untouched ? kNeutral : conditions[i].second ? kMet : kUnmet);
    }
}
