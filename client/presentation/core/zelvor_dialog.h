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
};
