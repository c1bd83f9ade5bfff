// The six-box code field as a person uses it, on an X server of the test's own: the mouse gives
// a box the focus, the keys go where the focus is, and text arrives at once by the paste keys,
// a middle click with the X selection or a drop. Checked: the focus, the boxes and the two
// callbacks.
#include "presentation/core/zelvor_otp_text_field.h"

#include "client_test_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QTest>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Codes read as text in a failure's message.
void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

// Where in a 50-wide box the mouse goes: its left edge lies before the centred character, where
// a press would put the caret; its right edge after it.
enum class Spot { left, middle, right };

QPoint at(Spot spot) {
    const int x = spot == Spot::left ? 3 : spot == Spot::middle ? 25 : 46;
    return {x, 25};
}

// One action on the field, then what must hold.
struct Step {
    enum Kind { Type, Backspace, Paste, MiddleClickPaste, Drop } kind;
    int box;
    QString text;
    Spot spot = Spot::left;
};

struct Case {
    const char *name;
    std::vector<Step> setup;         // actions whose calls are not checked
    Step action;                     // the action under test
    std::vector<QString> changed;    // onChanged calls made by the action
    std::vector<QString> completed;  // onCompleted calls made by the action
    int focusAfter;                  // box with the focus afterwards, -1 for none
    std::string boxesAfter;          // box contents, '_' for an empty box
};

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
        EXPECT_TRUE(QTest::qWaitForWindowActive(field.get()));
    }

    // A click with the left button; the box has the focus afterwards.
    void click(int index, Spot spot) {
        OtpBox *box = field->box(index);
        QTest::mouseClick(box, Qt::LeftButton, {}, at(spot));
        EXPECT_TRUE(spinUntil([&] { return box->hasFocus(); })) << "box " << index;
    }

    // Keys go to the widget with the focus, as they do from a keyboard.
    static QWidget *focused() {
        QWidget *widget = QApplication::focusWidget();
        EXPECT_TRUE(widget) << "no widget has the focus";
        return widget;
    }

    void run(const Step &step) {
        OtpBox *box = field->box(step.box);
        switch (step.kind) {
            case Step::Type:
                if (!box->hasFocus()) click(step.box, step.spot);
                if (QWidget *target = focused()) QTest::keyClicks(target, step.text);
                break;
            case Step::Backspace:
                click(step.box, step.spot);
                if (QWidget *target = focused()) QTest::keyClick(target, Qt::Key_Backspace);
                break;
            case Step::Paste:
                click(step.box, step.spot);
                QApplication::clipboard()->setText(step.text);
                if (QWidget *target = focused()) QTest::keySequence(target, QKeySequence::Paste);
                break;
            case Step::MiddleClickPaste:
                QApplication::clipboard()->setText(step.text, QClipboard::Selection);
                QTest::mouseClick(box, Qt::MiddleButton, {}, at(step.spot));
                break;
            case Step::Drop: {
                QMimeData mime;
                mime.setText(step.text);
                const QPoint point = at(step.spot);
                const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
                QDragEnterEvent enter(point, actions, &mime, Qt::LeftButton, {});
                QApplication::sendEvent(box, &enter);
                QDragMoveEvent move(point, actions, &mime, Qt::LeftButton, {});
                QApplication::sendEvent(box, &move);
                QDropEvent drop(QPointF(point), actions, &mime, Qt::LeftButton, {});
                QApplication::sendEvent(box, &drop);
                EXPECT_TRUE(drop.isAccepted());
                break;
            }
        }
    }

    int focusedBox() const {
        for (int i = 0; i < 6; ++i)
            if (field->box(i)->hasFocus()) return i;
        return -1;
    }

    std::string boxes() const {
        std::string shown;
        for (int i = 0; i < 6; ++i) {
            const QString text = field->box(i)->text();
            shown += text.isEmpty() ? std::string("_") : text.toStdString();
        }
        return shown;
    }

    void forget() {
        changed.clear();
        completed.clear();
        order.clear();
    }

    std::unique_ptr<ZelvorOTPTextField> field;
    std::vector<QString> changed, completed, order;
};

// Runs each case on a fresh field; a case that needs the X selection is left out where the
// platform has none (the sanitized build's offscreen runs), and the test then says so.
void runCases(const std::vector<Case> &cases) {
    bool leftOut = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto needsSelection = [](const Step &s) { return s.kind == Step::MiddleClickPaste; };
        if (needsSelection(c.action) && !QApplication::clipboard()->supportsSelection()) {
            leftOut = true;
            continue;
        }
        Harness h;
        for (const Step &step : c.setup) h.run(step);
        h.forget();
        h.run(c.action);
        EXPECT_EQ(h.changed, c.changed);
        EXPECT_EQ(h.completed, c.completed);
        if (!c.completed.empty()) {
            EXPECT_EQ(h.order, (std::vector<QString>{"completed", "changed"}));
        }
        EXPECT_EQ(h.focusedBox(), c.focusAfter);
        EXPECT_EQ(h.boxes(), c.boxesAfter);
    }
    if (leftOut) GTEST_SKIP() << "no X selection here: the middle-click rows did not run";
}

TEST(OtpField, TableOfEdits) {
    runCases({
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
        // The mouse lands before the box's character; the deletion still removes it.
        {"a click into box 3 of a full code and Backspace clear it and move back",
         {{Step::Paste, 0, "123456"}},
         {Step::Backspace, 3, ""},
         {"12356"},
         {},
         2,
         "123_56"},
        {"a click into box 0 and Backspace clear it and keep the focus there",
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
        // A wrong code put right: a box cleared with the mouse and Backspace, then clicked and
        // typed into again.
        {"filling the last gap completes wherever it was",
         {{Step::Paste, 0, "123456"}, {Step::Backspace, 2, "", Spot::middle}},
         {Step::Type, 2, "7"},
         {"127456"},
         {"127456"},
         3,
         "127456"},
    });
}

// Text that arrives at once into a box that holds a character is not put beside that character:
// the paste rule fills the boxes from the first, whatever box it arrives in.
TEST(OtpField, TextArrivingAtOnceIntoAFilledBoxGoesByThePasteRule) {
    runCases({
        {"a middle click pastes the X selection from the first box",
         {{Step::Paste, 0, "123456"}},
         {Step::MiddleClickPaste, 3, "987654", Spot::right},
         {"987654"},
         {"987654"},
         5,
         "987654"},
        {"a middle click with two characters fills boxes 0 and 1 only",
         {{Step::Type, 0, "1"}, {Step::Type, 1, "2"}, {Step::Type, 2, "3"}},
         {Step::MiddleClickPaste, 2, "98", Spot::right},
         {"983"},
         {},
         5,
         "983___"},
        {"a middle click with one character takes the box's place as typed",
         {{Step::Paste, 0, "123456"}},
         {Step::MiddleClickPaste, 2, "7", Spot::middle},
         {"127456"},
         {"127456"},
         3,
         "127456"},
        {"a drop fills from the first box",
         {{Step::Paste, 0, "123456"}},
         {Step::Drop, 2, "987654", Spot::right},
         {"987654"},
         {"987654"},
         5,
         "987654"},
        {"the paste keys into a filled box fill from the first box",
         {{Step::Paste, 0, "123456"}},
         {Step::Paste, 4, "ABCDEF", Spot::left},
         {"ABCDEF"},
         {"ABCDEF"},
         5,
         "ABCDEF"},
    });
}

// Wherever the mouse lands in a filled box, and whether or not the box had the focus, the caret
// ends after its character.
TEST(OtpField, AClickAnywhereInAFilledBoxLeavesTheCaretAfterItsCharacter) {
    for (const bool hadFocus : {false, true}) {
        for (const Spot spot : {Spot::left, Spot::middle, Spot::right}) {
            SCOPED_TRACE(testing::Message()
                         << "had the focus " << hadFocus << ", spot " << static_cast<int>(spot));
            Harness h;
            h.run({Step::Paste, 0, "123456"});
            if (hadFocus) h.click(2, Spot::middle);
            h.click(2, spot);
            EXPECT_EQ(h.field->box(2)->cursorPosition(), 1);
            EXPECT_FALSE(h.field->box(2)->hasSelectedText());
        }
    }
}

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
    h.click(0, Spot::right);
    QTest::keyClicks(Harness::focused(), QStringLiteral("2"));
    EXPECT_EQ(h.field->box(0)->text(), QStringLiteral("1"));
    EXPECT_TRUE(h.changed.empty());
}

}  // namespace
