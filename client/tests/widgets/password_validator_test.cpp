// The password panel: the rule table over texts that sit on each rule's edge, and the panel's
// colours and callbacks as a person types.
#include "presentation/password_validator/validator.h"
#include "presentation/password_validator/zelvor_password_validator.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <array>
#include <optional>
#include <vector>

namespace {

struct Case {
    const char16_t *text;
    // length, uppercase, lowercase, numeric, special
    std::array<bool, 5> met;
};

const Case kCases[] = {
    {u"", {false, false, false, false, false}},
    {u"a", {false, false, true, false, false}},
    {u"Abcdefg1!", {true, true, true, true, true}},
    {u"Abcdefg1x", {true, true, true, true, false}},
    // Specials beyond the ones the hover text lists still count.
    {u"Abcdefg1:", {true, true, true, true, true}},
    {u"Abcdefg1;", {true, true, true, true, true}},
    {u"Abcdefg1/", {true, true, true, true, true}},
    {u"Abcdefg1=", {true, true, true, true, true}},
    {u"Abcdefg1|", {true, true, true, true, true}},
    {u"Abcdefg1-", {true, true, true, true, true}},
    {u"Abcdefg1 ", {true, true, true, true, false}},
    {u"Abcdefg1_", {true, true, true, true, false}},
    // No ASCII lowercase letter: an accented one is not one.
    {u"ABCDEFG1!", {true, true, false, true, true}},
    {u"ABCDEF\u00e91!", {true, true, false, true, true}},
    {u"\u00c9bcdefg1!", {true, false, true, true, true}},
    // Seven characters meeting the rest fail only the length.
    {u"Abcde1!", {false, true, true, true, true}},
    // After a line terminator nothing counts for the classes, but the length counts it all.
    {u"abcdefgh\nA1!", {true, false, true, false, false}},
    {u"abcdefgh\rA1!", {true, false, true, false, false}},
    {u"abcdefgh\u2028A1!", {true, false, true, false, false}},
    {u"abcdefgh\u2029A1!", {true, false, true, false, false}},
    {u"\nAbcdefg1!", {true, false, false, false, false}},
    {u"A1!\nbcdefgh", {true, true, false, true, true}},
};

TEST(PasswordRules, TableOfTexts) {
    for (const Case &c : kCases) {
        const QString text = QString::fromUtf16(c.text);
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(Validator::hasMinLength(text, 8), c.met[0]);
        EXPECT_EQ(Validator::hasMinUppercase(text, 1), c.met[1]);
        EXPECT_EQ(Validator::hasMinLowercase(text, 1), c.met[2]);
        EXPECT_EQ(Validator::hasMinNumericChar(text, 1), c.met[3]);
        EXPECT_EQ(Validator::hasMinSpecialChar(text, 1), c.met[4]);

        // The panel agrees with the tests, in its own display order, and tells its host.
        QLineEdit field;
        std::vector<bool> answers;
        ZelvorPasswordValidator panel(
            &field, [&](bool ok) { answers.push_back(ok); }, 360);
        field.setText(text);
        ASSERT_FALSE(answers.empty());
        const auto &rules = panel.conditions().conditions();
        ASSERT_EQ(rules.size(), 5u);
        for (size_t i = 0; i < 5; ++i) EXPECT_EQ(rules[i].second, c.met[i]) << i;
        const bool all = std::all_of(c.met.begin(), c.met.end(), [](bool b) { return b; });
        EXPECT_EQ(answers.back(), all);
    }
}

TEST(PasswordRules, CountsAboveOne) {
    EXPECT_TRUE(Validator::hasMinUppercase(QStringLiteral("aAbB"), 2));
    EXPECT_FALSE(Validator::hasMinUppercase(QStringLiteral("aAb\nB"), 2));
    EXPECT_TRUE(Validator::hasMinSpecialChar(QStringLiteral("!x?"), 2));
}

std::vector<QColor> barColours(const ZelvorPasswordValidator &panel) {
    std::vector<QColor> colours;
    for (int i = 0; i < 5; ++i)
        colours.push_back(
            panel.findChild<ValidationBarComponent *>(QStringLiteral("passwordBar%1").arg(i))
                ->color());
    return colours;
}

std::vector<QColor> lineColours(const ZelvorPasswordValidator &panel) {
    std::vector<QColor> colours;
    for (int i = 0; i < 5; ++i)
        colours.push_back(
            panel.findChild<ValidationTextWidget *>(QStringLiteral("passwordRule%1").arg(i))
                ->color());
    return colours;
}

TEST(PasswordRules, PanelColoursAndCallbacks) {
    const QColor grey = ZelvorPasswordValidator::kNeutral, green = ZelvorPasswordValidator::kMet,
                 red = ZelvorPasswordValidator::kUnmet;
    QLineEdit field;
    std::vector<bool> answers;
    ZelvorPasswordValidator panel(
        &field, [&](bool ok) { answers.push_back(ok); }, 360);

    // New: all grey, nobody told.
    EXPECT_TRUE(panel.untouched());
    EXPECT_EQ(barColours(panel), std::vector<QColor>(5, grey));
    EXPECT_EQ(lineColours(panel), std::vector<QColor>(5, grey));
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(panel.findChild<ValidationTextWidget *>(QStringLiteral("passwordRule0"))->text(),
              QStringLiteral("At least 8 characters"));
    EXPECT_EQ(panel.findChild<ValidationTextWidget *>(QStringLiteral("passwordRule4"))->text(),
              QStringLiteral("1 Special character"));
    EXPECT_EQ(panel.findChild<QWidget *>(QStringLiteral("passwordSpecialInfo"))->toolTip(),
              QStringLiteral("!@#'$%^&*()-+<>?,."));

    // One lowercase letter: that line green, the rest red, one green bar at the left.
    QTest::keyClicks(&field, QStringLiteral("a"));
    EXPECT_EQ(lineColours(panel), (std::vector<QColor>{red, red, green, red, red}));
    EXPECT_EQ(barColours(panel), (std::vector<QColor>{green, grey, grey, grey, grey}));
    ASSERT_FALSE(answers.empty());
    EXPECT_FALSE(answers.back());

    field.setText(QStringLiteral("Abcdefg1!"));
    EXPECT_EQ(barColours(panel), std::vector<QColor>(5, green));
    EXPECT_EQ(lineColours(panel), std::vector<QColor>(5, green));
    EXPECT_TRUE(answers.back());

    // A cursor move without an edit asks again and gets the same answer.
    const size_t before = answers.size();
    field.setCursorPosition(0);
    ASSERT_GT(answers.size(), before);
    EXPECT_TRUE(answers.back());

    // Clearing a valid password turns every line red, not grey.
    field.clear();
    EXPECT_EQ(lineColours(panel), std::vector<QColor>(5, red));
    EXPECT_EQ(barColours(panel), std::vector<QColor>(5, grey));
    EXPECT_FALSE(answers.back());
}

}  // namespace
