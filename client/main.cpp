// The desktop program's entry. The window, tray and screens arrive with the shell; until
// then it opens an empty window so that the program starts and stops like the real one.
#include <QApplication>
#include <QWidget>

#include "presentation/quit_on_signal.h"

int main(int argc, char **argv) {
    QuitOnSignal::holdStopSignals();
    QApplication app(argc, argv);
    QApplication::setApplicationName("zelvor_dodozeda");
    QuitOnSignal quit_on_signal;
    QWidget window;
    window.setObjectName("mainWindow");
    window.setWindowTitle("zelvor_dodozeda");
    window.show();
    return QApplication::exec();
}
