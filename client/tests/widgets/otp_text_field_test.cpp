// The six-box code field: typing, deleting and pasting, with the focus and the two callbacks.
#include "presentation/core/zelvor_otp_text_field.h"

#include "client_test_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <functional>
#include <memory>
#include <vector>

namespace {

// One action on the field, then what must hold.
struct Step {
    // Type and Paste use the text; Backspace ignores it, so the table passes an empty one.
    enum Kind { Type, Backspace, Paste } kind;
    // Counted from 0, so box 5 is the last of the six.
    int box;
    QString text;
};

// One row of the table. changed and completed list the exact calls in order, so an empty list
// means the callback must stay silent. boxesAfter shows where a gap is, which the reported code
// does not: with box 3 empty the code is "12356" but the boxes read "123_56".
struct Case {
    const char *name;
    std::vector<Step> setup;         // actions whose calls are not checked
    Step action;                     // the action under test
    std::vector<QString> changed;    // onChanged calls made by the action
    std::vector<QString> completed;  // onCompleted calls made by the action
    int focusAfter;                  // box with the focus afterwards, -1 for none
    QString boxesAfter;              // box contents, '_' for an empty box
};

// Shows a real field and records what its callbacks report. The callbacks capture this, so a
// Harness must stay where it was built; a moved one would still be written to at its old address.
class Harness {
  public:
    Harness() {
        ZelvorOTPTextField::Config config;
        config.onChanged = [this](const QString &code) {
            order.push_back(QStringLiteral("changed"));
            changed.push_back(code);
        };
        config.onCompleted = [this](const QString &code) {
            order.push_back(QStringLiteral("completed"));
            completed.push_back(code);
        };
        field = std::make_unique<ZelvorOTPTextField>(config);
        field->show();
        field->activateWindow();
        // A widget has the keyboard focus only while its window is active, so without this wait
        // the focus checks in run and focusedBox could fail for no fault of the field.
        EXPECT_TRUE(QTest::qWaitForWindowActive(field.get()));
    }

    // Performs one step in its own box. The focus is put there first, wherever the previous step
    // left it, so a later focusedBox tells where this step alone moved it.
    void run(const Step &step) {
        OtpBox *box = field->box(step.box);
        box->setFocus();
        spinUntil([&] { return box->hasFocus(); });
        switch (step.kind) {
            case Step::Type:
                // Every character goes to this same box, even if the first one moves the focus on.
                QTest::keyClicks(box, step.text);
                break;
            case Step::Backspace:
                // Backspace removes the character left of the cursor, so the cursor goes to the
                // end first, with nothing selected. At the start of the box the key would delete
                // nothing.
                box->end(false);
                QTest::keyClick(box, Qt::Key_Backspace);
                break;
            case Step::Paste:
                // The clipboard belongs to the whole application, so each paste step sets its own
                // text before sending the platform's paste shortcut.
                QApplication::clipboard()->setText(step.text);
                QTest::keySequence(box, QKeySequence::Paste);
                break;
        }
    }

    // Types a character into each box in turn, each through its own box.
    void typeCode(const QString &code) {
        for (int i = 0; i < code.size(); ++i) run({Step::Type, i, code.mid(i, 1)});
    }

    int focusedBox() const {
        for (int i = 0; i < 6; ++i)
            if (field->box(i)->hasFocus()) return i;
        return -1;
    }

    QString boxes() const {
        QString shown;
        for (int i = 0; i < 6; ++i)
            shown += field->box(i)->text().isEmpty() ? QStringLiteral("_") : field->box(i)->text();
        return shown;
    }

    void forget() {
        changed.clear();
        completed.clear();
        order.clear();
    }

    std::unique_ptr<ZelvorOTPTextField> field;
    // order keeps only the callbacks' names as they arrive, because two separate lists cannot show
    // which callback ran first.
    std::vector<QString> changed, completed, order;
};

TEST(OtpField, TableOfEdits) {
    // Typing the sixth character leaves no box focused (-1), while a full paste ends on box 5.
    // Pasting fills from box 0 whichever box receives it: "ABCDEFGH" into box 2 gives "ABCDEF",
    // with G and H dropped.
    const std::vector<Case> cases = {
        {"sixth character completes just before the change report",
         {{Step::Type, 0, "1"},
          {Step::Type, 1, "2"},
          {Step::Type, 2, "3"},
          {Step::Type, 3, "4"},
          {Step::Type, 4, "5"}},
         {Step::Type, 5, "6"},
         {"123456"},
         {"123456"},
         -1,
         "123456"},
        {"deleting box 3 of a full code moves back and does not complete",
         {{Step::Paste, 0, "123456"}},
         {Step::Backspace, 3, ""},
         {"12356"},
         {},
         2,
         "123_56"},
        {"deleting box 0 keeps the focus there",
         {{Step::Paste, 0, "123456"}},
         {Step::Backspace, 0, ""},
         {"23456"},
         {},
         0,
         "_23456"},
        {"eight pasted characters fill six boxes",
         {},
         {Step::Paste, 2, "ABCDEFGH"},
         {"ABCDEF"},
         {"ABCDEF"},
         5,
         "ABCDEF"},
        {"two pasted characters into box 4 land in boxes 0 and 1",
         {},
         {Step::Paste, 4, "9z"},
         {"9z"},
         {},
         5,
         "9z____"},
        {"letters and signs are taken like digits",
         {},
         {Step::Type, 0, "x"},
         {"x"},
         {},
         1,
         "x_____"},
        {"filling the last gap completes wherever it was",
         {{Step::Paste, 0, "123456"}, {Step::Backspace, 2, ""}},
         {Step::Type, 2, "7"},
         {"127456"},
         {"127456"},
         3,
         "127456"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        for (const Step &step : c.setup) h.run(step);
        // Drops the setup's calls. In the last row the setup paste already completes with
        // "123456", which would otherwise stand before the expected "127456".
        h.forget();
        h.run(c.action);
        EXPECT_EQ(h.changed, c.changed);
        EXPECT_EQ(h.completed, c.completed);
        // The order is compared only for rows that expect a completion; the exact list also rules
        // out a second change report.
        if (!c.completed.empty()) {
            EXPECT_EQ(h.order, (std::vector<QString>{"completed", "changed"}));
        }
        EXPECT_EQ(h.focusedBox(), c.focusAfter);
        EXPECT_EQ(h.boxes(), c.boxesAfter);
    }
}

// Nothing is forgotten between steps, so the lists hold the whole run: six growing codes, but one
// completion. The focus is read after each step, before the next one sets it again.
TEST(OtpField, TypingWalksTheFocusAndReportsEachStep) {
    Harness h;
    std::vector<int> focus;
    for (int i = 0; i < 6; ++i) {
        h.run({Step::Type, i, QString::number(i + 1)});
        focus.push_back(h.focusedBox());
    }
    EXPECT_EQ(focus, (std::vector<int>{1, 2, 3, 4, 5, -1}));
    EXPECT_EQ(h.changed, (std::vector<QString>{"1", "12", "123", "1234", "12345", "123456"}));
    EXPECT_EQ(h.completed, std::vector<QString>{"123456"});
}

TEST(OtpField, FilledBoxTakesNoSecondTypedCharacter) {
    Harness h;
    h.run({Step::Type, 0, "1"});
    h.forget();
    // Sent straight to box 0 and not through run, which would first set the focus back there.
    QTest::keyClicks(h.field->box(0), QStringLiteral("2"));
    EXPECT_EQ(h.field->box(0)->text(), QStringLiteral("1"));
    EXPECT_TRUE(h.changed.empty());
}

}  // namespace
