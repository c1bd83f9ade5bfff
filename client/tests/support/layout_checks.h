#pragma once
// What a person would see wrong on a page as drawn (on a real X server, with the program's fonts
// and theme), each finding a test failure that names the widget:
//   - a label's text cut off (at its end, or below its last line when it wraps), or a control
//     outside the window or over another control;
//   - a title bar not like every other screen's: its height, its line along its bottom;
//   - a message bar not as high as its text with its padding (cut, or too high);
//   - a button whose label is not shown exactly (an "&" taken as a keyboard mnemonic);
//   - a raised button drawn bare, in the colour of the page around it;
//   - a text and the link beside it not on one line: the text wrapped, or their letters on
//     different heights;
//   - on the dark theme, a light scroll bar;
//   - a dialog outside the middle of the program's window, or not whole on the screen.
#include <QWidget>

// `page` as it lies in `window` (the program's 375 x 667 window or its navigator).
void checkLayout(QWidget *page, QWidget *window, bool darkTheme = true);

// `dialog`, a window of its own, lies whole in the free area of `window`'s screen, and in the
// middle of `window` as far as the screen's edges allow.
void checkInTheMiddle(const QWidget *dialog, const QWidget *window);

// A message bar shown (objectName "flushBarError" or "flushBarSuccess"): its whole text, at the
// width it has, with 16 pixels of padding above and below, and no higher than that.
void checkMessageBar(const QWidget *bar);
