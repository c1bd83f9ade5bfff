/*
 * Stacks the message, which takes the spare height, above the button and wires that button to the
 * enclosing dialog.
 */
#include "presentation/core/auth_dialog.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "presentation/core/zelvor_dialog.h"

AuthDialog::AuthDialog(const QString &message, std::function<void()> action, QWidget *parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("authDialog"));
    auto *column = new QVBoxLayout(this);
    auto *text = new QLabel(message);
    text->setObjectName(QStringLiteral("authDialogMessage"));
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("QLabel { color: black; font-size: 15px; }"));
    column->addWidget(text, 1);
    auto *ok = new QPushButton(QStringLiteral("Ok"));
    ok->setObjectName(QStringLiteral("btnAuthDialogOk"));
    ok->setMinimumHeight(40);
    ok->setStyleSheet(
        QStringLiteral("QPushButton { background: #61E3A7; color: black; border: none;"
                       " border-radius: 10px; font-size: 15px; font-weight: 600; }"));
    column->addWidget(ok);
    // The dialog is told to close before the action runs, so anything the action opens comes after
    // that request. An empty action is allowed, and the button then only closes.
    connect(ok, &QPushButton::clicked, this, [this, action = std::move(action)] {
        ZelvorDialog::close(this);
        if (action) action();
    });
}
