// Drives the desktop program's own widgets, found by objectName, along the road a person takes:
// sign-in, the account picker, the network list, Connect and Disconnect, refresh. main.cpp
// builds the program's shell exactly as the program does (same container, store, settings and
// daemon binding) and feeds this driver; it is used by `scripts/run --demo` and the
// whole-system tests, and is never installed.
//
// One command a line; each is answered by one line that starts with "ok" or "fail". A press
// lands as a person's does: on whatever lies on top at the widget's centre, so a widget under
// an overlay or a message bar is pressed only once it is uncovered (a command that cannot press
// says what lay on top), and a widget is found again by its name at every look, since a redraw
// may replace it; a widget on its way out (deleteLater) is never taken.
//   signin EMAIL          opens the sign-in screen from the side menu when it is not up;
//                         the next line is the password; answered once the account picker or
//                         the network list is up (or with the message bar that said no)
//   home                  leaves the account picker for the network list
//   networks              the names of the network rows, "|" between them
//   connect NETWORK       presses the row's Connect and waits for "Disconnect";
//                         "ok CLICK_MS" with the wall-clock time of the press (ms since 1970)
//   disconnect NETWORK    presses Disconnect and waits for "Connect"
//   state NETWORK         "ok Connect" or "ok Disconnect" (the button's label)
//   press NETWORK         presses the row's button and answers at once
//   refresh               presses the list's refresh button and answers at once
//   reload SECONDS        presses refresh and waits for the list to be drawn anew from a fresh
//                         answer (no cached-data banner)
//   bar PREFIX SECONDS    waits for a new error message bar whose text starts with PREFIX;
//                         "ok MS TEXT", MS counted from the last press
//   screenshot FILE       saves a PNG of the window as the display shows it, once no progress
//                         overlay is up (saved all the same, and answered "fail", when one
//                         stays)
//   menu ROW              opens the side menu and presses its row of objectName ROW
//   click NAME            presses the visible widget of objectName NAME (in any window) once it
//                         is enabled and uncovered
//   wait NAME SECONDS     waits for a visible widget of objectName NAME
//   text NAME             "ok TEXT": the text of the visible label or button NAME
//   back                  presses the title bar's back arrow
//   errors                "ok" when no error message bar showed since the last "errors", else
//                         "fail" and their texts (every bar is seen, also one that slid away)
//   quit
// NETWORK is a network's name or id.
//
// menu, click and back answer "ok" before they press (a press that opens a modal dialog runs
// that dialog's own loop, which the next command then reaches) and press from the event loop
// afterwards, on the widget that bears the name then, once it is enabled and uncovered. A press
// that finds none within the press wait (only one on its way out, say) is lost: it is written
// to the error stream, and the next command is not run but answered "fail" with what the press
// found.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

class QWidget;

namespace zelvor::desktopdriver {

// Runs the event loop until `done` holds or `ms` passed; false when the time ran out.
bool spinUntil(const std::function<bool()> &done, int ms);

class Driver final {
  public:
    // The next input line, or nothing yet; `ended` is set once no line will come.
    using NextLine = std::function<std::optional<std::string>(bool &ended)>;

    // Drives the widgets under `shell` (and the program's other windows); answers go to `out`,
    // a lost press to `err`. `nextLine` gives the line a command reads after its own (the
    // sign-in's password). `pressWaitMs` bounds how long a press after its answer waits for its
    // widget (a guard for a loaded machine).
    Driver(QWidget &shell, NextLine nextLine, std::ostream &out, std::ostream &err,
           int pressWaitMs = 20000);
    ~Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // Handles one command line; false when the driver is to end.
    bool run(const QString &line);
    // A press after its answer is still to be made: the next command waits for it.
    bool pressing() const;

  private:
    class Commands;
    std::unique_ptr<Commands> m_commands;
};

}  // namespace zelvor::desktopdriver
