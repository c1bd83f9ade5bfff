/*
 * Builds a frameless modal dialog around a caller's widget and reports its result through a
 * future. The content is laid out under a title band, the window is placed before it opens, and
 * the future is completed from the dialog's finished signal. Content ends the dialog by passing
 * itself to close, which looks up the parent chain for it. The placement step works on any widget,
 * so other windows can use it too.
 */
#include "presentation/core/zelvor_dialog.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPromise>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

QFuture<int> ZelvorDialog::showSimpleDialog(QWidget *context, const QString &title,
                                            QWidget *content, int height) {
    auto *dialog =
        new QDialog(context ? context->window() : nullptr, Qt::Dialog | Qt::FramelessWindowHint);
    dialog->setObjectName(QStringLiteral("zelvorDialog"));
    dialog->setModal(true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAttribute(Qt::WA_StyledBackground);
    dialog->setStyleSheet(
        QStringLiteral("QDialog#zelvorDialog { background: white; border-radius: 12px; }"
                       "QLabel#dialogTitle { background: #E0E0E0; color: black; font-size: 20px;"
                       " font-weight: 500; border-radius: 12px; padding: 20px 0; }"));
    dialog->setFixedSize(468, height);
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);
    auto *band = new QLabel(title, dialog);
    band->setObjectName(QStringLiteral("dialogTitle"));
    band->setAlignment(Qt::AlignCenter);
    column->addWidget(band);
    auto *body = new QVBoxLayout;
    body->setContentsMargins(30, 0, 30, 0);
    // Adding the content to the layout makes it a child of the dialog, so it is deleted with the
    // dialog; a caller must not keep using it after closing.
    body->addWidget(content);
    column->addLayout(body);
    column->addStretch();

    placeInMiddle(dialog, context);

    // The lambda below shares ownership of the promise, which therefore outlives this function.
    // Should the dialog be destroyed without finishing, the promise goes with it and the future
    // ends up cancelled, without a result.
    auto promise = std::make_shared<QPromise<int>>();
    promise->start();
    QObject::connect(dialog, &QDialog::finished, dialog, [promise](int result) {
        promise->addResult(result);
        promise->finish();
    });
    // Returns at once, unlike exec, so the caller waits on the future.
    dialog->open();
    return promise->future();
}

void ZelvorDialog::close(QWidget *content, int result) {
    for (QWidget *w = content; w; w = w->parentWidget())
        if (auto *dialog = qobject_cast<QDialog *>(w)) {
            dialog->done(result);
            return;
        }
}

void ZelvorDialog::placeInMiddle(QWidget *dialog, const QWidget *context) {
    const QWidget *window = context ? context->window() : nullptr;
    if (!window) return;
    const QRect inside = window->geometry();  // on the screen, without a frame
    // Can start outside the window: a 468 wide dialog over a 400 wide window at x 100 gets 100 +
    // (400 - 468) / 2 = 66.
    QPoint at(inside.x() + (inside.width() - dialog->width()) / 2,
              inside.y() + (inside.height() - dialog->height()) / 2);
    const QScreen *screen = QGuiApplication::screenAt(inside.center());
    if (!screen) screen = window->screen();
    if (screen) {
        // Into the screen's free area; one larger than it keeps its top left corner, where its
        // title and text begin, on the screen.
        const QRect area = screen->availableGeometry();
        // The outer max wins when the dialog is wider than the area. On an area from 0 to 1000, a
        // 468 wide dialog is held between 0 and 532.
        at.setX(std::max(area.left(), std::min(at.x(), area.x() + area.width() - dialog->width())));
        at.setY(
            std::max(area.top(), std::min(at.y(), area.y() + area.height() - dialog->height())));
    }
    dialog->move(at);
}
