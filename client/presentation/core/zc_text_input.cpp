/*
 * Wraps a line edit with optional decorations and a hidden error label. Edits and the Return key
 * go to the owner's callbacks without being checked; validate() alone runs the validator and
 * updates both the error text and the underline. An error therefore stays while the user types,
 * until the next validate().
 */
#include "presentation/core/zc_text_input.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QVBoxLayout>

#include "presentation/core/zc_scale.h"

ZelvorTextInput::ZelvorTextInput(Options options, QWidget *parent)
    : QWidget(parent), m_options(std::move(options)) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto *row = new QHBoxLayout;
    if (!m_options.prefixIcon.isEmpty()) {
        auto *icon = new QLabel(this);
        const int side = zcScaled(15);
        icon->setPixmap(QIcon(m_options.prefixIcon).pixmap(side, side));
        row->addWidget(icon);
        row->addSpacing(10);
    }
    m_field = new QLineEdit(this);
    m_field->setObjectName(m_options.key);
    m_field->setPlaceholderText(m_options.hint);
    if (m_options.maxLength > 0) m_field->setMaxLength(m_options.maxLength);
    if (m_options.obscure) m_field->setEchoMode(QLineEdit::Password);
    // The invalid rule comes last because it is as specific as the focus rule, and the later one
    // wins: a rejected field keeps its red line while focused.
    m_field->setStyleSheet(
        QStringLiteral(
            "QLineEdit { font-size: %1px; border: none; border-bottom: 1px solid grey;"
            " padding: %2px 0; background: transparent; lineedit-password-character: 42; }"
            "QLineEdit:focus { border-bottom: 1px solid white; }"
            "QLineEdit[invalid=\"true\"] { border-bottom: 1px solid #CF6679; }")
            .arg(zcScaled(15))
            .arg(zcScaled(10)));
    row->addWidget(m_field, 1);
    if (m_options.suffix) {
        row->addSpacing(10);
        // The suffix becomes a child of this input and is deleted with it.
        m_options.suffix->setParent(this);
        row->addWidget(m_options.suffix);
    }
    column->addLayout(row);
    m_error = new QLabel(this);
    m_error->setObjectName(m_options.key + QStringLiteral("Error"));
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: #CF6679; font-size: %1px;").arg(zcScaled(14)));
    m_error->hide();
    column->addWidget(m_error);
    // textChanged also fires when code sets the text, so onChanged is not limited to typing.
    connect(m_field, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (m_options.onChanged) m_options.onChanged(text);
    });
    connect(m_field, &QLineEdit::returnPressed, this, [this] {
        if (m_options.onSubmitted) m_options.onSubmitted(m_field->text());
    });
}

bool ZelvorTextInput::validate() {
    // Without a validator every input passes, which also clears an earlier error.
    const auto error = m_options.validator ? m_options.validator(m_field->text()) : std::nullopt;
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    m_field->setProperty("invalid", error.has_value());
    // Qt does not re-evaluate property selectors when a dynamic property changes; without this
    // polish the underline would keep its former colour.
    m_field->style()->polish(m_field);
    return !error;
}

QString ZelvorTextInput::errorText() const {
    // isVisible() is true only while the parents are shown too, so the answer is empty on a hidden
    // page even after a failed validate().
    return m_error->isVisible() ? m_error->text() : QString();
}
