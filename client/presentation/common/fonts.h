#pragma once
#include <QStringList>

// The program's two fonts, "Blinker" for all text and "Poppins" for the bordered buttons,
// built into the program from their npm packages and registered with QFontDatabase.
class Fonts {
  public:
    // Registers every built-in font once; answers the families that are now available.
    static QStringList load();
};
