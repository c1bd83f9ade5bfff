#pragma once
#include <QColor>
#include <QPalette>
#include <QString>

#include "application/app_bloc/app_state.h"

class QWidget;

// The program's two themes. Only what carries meaning is fixed: black or white pages, white or
// black text, the accent 0xFF61E3A7 of outlined buttons and selected entries, and the font
// family "Blinker" for all text.
class ThemeManager {
  public:
    static QColor accent() { return QColor(0x61, 0xE3, 0xA7); }
    static QString fontFamily() { return QStringLiteral("Blinker"); }

    static QPalette palette(AppTheme theme);
    static QString styleSheet(AppTheme theme);
    // The colours of a selected and an unselected entry in a list.
    static QColor selectedEntry(AppTheme theme);
    static QColor unselectedEntry(AppTheme theme);
    // Applies the theme to `root` and everything under it.
    static void apply(QWidget *root, AppTheme theme);
};
