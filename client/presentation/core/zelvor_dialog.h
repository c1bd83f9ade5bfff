#pragma once
#include <QFuture>
#include <QString>

class QWidget;

// The program's modal dialog: white, a grey title band, and the caller's content, which closes
// the dialog itself (ZelvorDialog::close). A tap outside does not close it.
class ZelvorDialog {
  public:
    static QFuture<int> showSimpleDialog(QWidget *context, const QString &title, QWidget *content,
                                         int height = 310);
    // Closes the dialog that holds `content` with `result`.
    static void close(QWidget *content, int result = 0);
    // Places the window `dialog`, at its present size, in the middle of the program's window
    // (the one `context` lies in), moved only as far as it takes to lie whole in the available
    // area of that window's screen: a dialog does not rely on a window manager to place it, and
    // one wider than the program's window must not overhang a screen edge.
    static void placeInMiddle(QWidget *dialog, const QWidget *context);
};
