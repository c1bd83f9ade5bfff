#include "presentation/common/theme_manager.h"

#include <QFont>
#include <QWidget>

QPalette ThemeManager::palette(AppTheme theme) {
    const bool dark = theme == AppTheme::dark;
    const QColor page = dark ? Qt::black : Qt::white;
    const QColor text = dark ? Qt::white : Qt::black;
    QPalette p;
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) p.setColor(role, page);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(role, text);
    p.setColor(QPalette::Highlight, accent());
    p.setColor(QPalette::HighlightedText, Qt::black);
    return p;
}

QColor ThemeManager::selectedEntry(AppTheme theme) {
    return theme == AppTheme::dark ? accent() : QPalette().color(QPalette::Highlight);
}

QColor ThemeManager::unselectedEntry(AppTheme theme) {
    return theme == AppTheme::dark ? QColor(Qt::white) : QPalette().color(QPalette::Text);
}

QString ThemeManager::styleSheet(AppTheme theme) {
    const bool dark = theme == AppTheme::dark;
    const QString page = dark ? "black" : "white";
    const QString text = dark ? "white" : "black";
    const QString divider = dark ? "rgba(255,255,255,128)" : "rgba(0,0,0,128)";
    const QString handle = dark ? "rgba(255,255,255,70)" : "rgba(0,0,0,70)";
    const QString hover = dark ? "rgba(255,255,255,38)" : "rgba(0,0,0,38)";
    return QStringLiteral(
               "QWidget { font-family: '%1'; color: %3; }"
               "QWidget#appShell, QStackedWidget, QScrollArea,"
               " QWidget#qt_scrollarea_viewport { background: %2; }"
               // A scroll area fills its page with the palette; the page takes the theme's.
               "QWidget#qt_scrollarea_viewport > QWidget { background: transparent; }"
               "QFrame[divider=\"true\"] { background: %4; }"
               "QPushButton[flat=\"true\"] { color: %3; background: transparent; border: none; }"
               "QPushButton[outlined=\"true\"] { color: #61E3A7; font-weight: 500; background: %2;"
               " border: 1px solid #61E3A7; border-radius: 4px; padding: 6px 12px; }"
               // An icon button (the back arrow, a row's arrow) on the page's own colour: the
               // platform's hover panel is light, and a light icon on it disappears.
               "QToolButton[autoRaise=\"true\"] { background: transparent; border: none;"
               " border-radius: 4px; }"
               "QToolButton[autoRaise=\"true\"]:hover { background: %6; }"
               // The arrows keep the room around their icon that the platform gave them.
               "QToolButton#appBarBack, QToolButton#checkBoxArrow { padding: 4px; }"
               // A thin bar in the theme's colours in place of the platform's light one.
               "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; border: "
               "none; }"
               "QScrollBar:horizontal { background: transparent; height: 6px; margin: 0;"
               " border: none; }"
               "QScrollBar::handle { background: %5; border-radius: 3px; }"
               "QScrollBar::handle:vertical { min-height: 32px; }"
               "QScrollBar::handle:horizontal { min-width: 32px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none;"
               " background: none; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
        .arg(fontFamily(), page, text, divider, handle, hover);
}

void ThemeManager::apply(QWidget *root, AppTheme theme) {
    root->setPalette(palette(theme));
    root->setAutoFillBackground(true);
    QFont font = root->font();
    font.setFamily(fontFamily());
    root->setFont(font);
    root->setStyleSheet(styleSheet(theme));
}
