/*
 * Builds the panel that asks before a second factor is turned off. The constructor does all the
 * work: it lays out a title, a question and two buttons, and ties each button to a callback given
 * by the caller. A click only runs its callback; the panel neither hides nor deletes itself, so
 * closing it is up to the caller.
 */
#include "presentation/mfa_setup/mfa_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "presentation/core/account_widgets.h"

namespace {

// The button has no parent yet; adding it to a layout that belongs to a widget gives it one.
QPushButton *button(const QString &label, const QString &key, const QString &fill,
                    const QString &textColour) {
    auto *b = new QPushButton(label);
    b->setObjectName(key);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(36);
    b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                                    " border-radius: 8px; font-size: 14px; font-weight: 600; }")
                         .arg(fill, textColour));
    return b;
}

}  // namespace

MFADialog::MFADialog(const QString &title, std::function<void()> onDisable,
                     std::function<void()> onCancel, QWidget *parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("mfaDialog"));
    // A QWidget subclass does not paint a style sheet background by itself; without this attribute
    // the dark panel would be missing.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#mfaDialog { background: #1E1E1E; border-radius: 14px; }"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 18);
    column->setSpacing(12);
    QLabel *heading = AccountUi::text(title, 17, 600, Qt::white, Qt::AlignHCenter);
    heading->setObjectName(QStringLiteral("mfaDialogTitle"));
    column->addWidget(heading);
    column->addWidget(AccountUi::text(QStringLiteral("Are you sure to disable?"), 14, 400,
                                      QColor(0xD0, 0xD0, 0xD0), Qt::AlignHCenter));
    auto *row = new QHBoxLayout;
    QPushButton *cancel = button(QStringLiteral("Cancel"), QStringLiteral("btnMfaCancel"),
                                 QStringLiteral("#D3D3D3"), QStringLiteral("#000000"));
    QPushButton *disable = button(QStringLiteral("Disable"), QStringLiteral("btnMfaDisable"),
                                  QStringLiteral("#61E3A7"), QStringLiteral("#000000"));
    // Both callbacks are called unchecked, so neither may be empty.
    connect(cancel, &QPushButton::clicked, this, [onCancel = std::move(onCancel)] { onCancel(); });
    connect(disable, &QPushButton::clicked, this,
            [onDisable = std::move(onDisable)] { onDisable(); });
    row->addWidget(cancel);
    row->addWidget(disable);
    column->addLayout(row);
}
