// Typed entries of the account forms are validated into value objects.
#include <gtest/gtest.h>

#include "domain/auth/value_objects.h"

namespace {
QString u16(const char16_t *s) {
    return QString::fromUtf16(s);
}
}  // namespace

TEST(ValueObjects, EmailAddresses) {
    const std::vector<std::pair<QString, bool>> cases = {
        {"a@b.co", true},
        {"a@b.c", false},   // one letter after the last dot
        {"a@b.c0", false},  // a digit in the last label
        {"first.last@mail.example.org", true},
        {"a@my-host.example.com", true},
        {".a@b.co", false},
        {"a.@b.co", false},
        {"a..b@b.co", false},
        {"a@[1.2.3.4]", true},
        {"a@[999.1.2.3]", true},  // groups are not tested against 255
        {"a@[1.2.3]", false},
        {"a@[1.2.3.1234]", false},
        {"a@.b.co", false},
        {"a@b..co", false},
        {"a@b.co.", false},
        {"Jane.DOE@Example.COM", true},
        {"\"john doe\"@b.co", true},
        {"john doe@b.co", false},
        {"\"a@b\"@c.co", true},  // quoted local parts may hold "@"
        {" a@b.co", false},
        {"a@b.co ", false},
        {"a@b.co\n", false},  // the end anchor does not match before a line feed
        {"\"a\nb\"@b.co", false},
        {"a,b@b.co", false},
        {"a@b_c.co", false},
        {"", false},
        {"a@b", false},
        {u16(u"\u00e9l\u00e8ve@b.co"), true},  // letters outside ASCII in the local part
        {u16(u"a\u00a0b@b.co"), false},        // ECMAScript white space
        {u16(u"a\ufeffb@b.co"), false},
        {u16(u"a@\u00e9.co"), false},  // but not in the domain
    };
    for (const auto &[input, valid] : cases) {
        const EmailAddress email(input);
        EXPECT_EQ(email.isValid(), valid) << input.toStdString();
        if (valid) {
            EXPECT_EQ(email.getOrCrash(), input);
        } else {
            EXPECT_EQ(*email.failure(), ValueFailure::invalidEmail(input));
        }
    }
}

TEST(ValueObjects, PasswordsConfirmationsAndCodes) {
    EXPECT_FALSE(Password(QStringLiteral("1234567")).isValid());
    EXPECT_TRUE(Password(QStringLiteral("        ")).isValid());  // any 8 characters
    EXPECT_EQ(*Password(QString()).failure(), ValueFailure::invalidPassword(QString()));
    // Lengths count UTF-16 code units: four characters outside the BMP are eight units.
    EXPECT_TRUE(Password(u16(u"\U0001F600\U0001F600\U0001F600\U0001F600")).isValid());

    EXPECT_EQ(
        ConfirmPassword(QStringLiteral("Secret123"), QStringLiteral("Secret123")).getOrCrash(),
        QStringLiteral("Secret123"));
    EXPECT_EQ(*ConfirmPassword(QStringLiteral("Secret123"), QStringLiteral("secret123")).failure(),
              ValueFailure::passwordNotMatched(QStringLiteral("secret123")));
    EXPECT_EQ(*ConfirmPassword(QString(), QStringLiteral("x")).failure(),
              ValueFailure::passwordNotMatched(QStringLiteral("x")));
    EXPECT_EQ(*ConfirmPassword(QString(), QString()).failure(),
              ValueFailure::passwordNotMatched(QString()));

    EXPECT_TRUE(VerificationCode(QStringLiteral("12a456")).isValid());
    EXPECT_FALSE(VerificationCode(QStringLiteral("12345")).isValid());
    EXPECT_FALSE(VerificationCode(QStringLiteral("1234567")).isValid());
    EXPECT_FALSE(VerificationCode(QString()).isValid());
}

TEST(ValueObjects, EqualityAndGetOrCrash) {
    EXPECT_EQ(EmailAddress(QStringLiteral("a@b.co")), EmailAddress(QStringLiteral("a@b.co")));
    EXPECT_NE(EmailAddress(QStringLiteral("x")), EmailAddress(QStringLiteral("y")));
    EXPECT_EQ(qHash(EmailAddress(QStringLiteral("x"))), qHash(EmailAddress(QStringLiteral("x"))));
    try {
        Password(QStringLiteral("abcde")).getOrCrash();
        FAIL() << "no error";
    } catch (const UnexpectedValueError &e) {
        EXPECT_STREQ(e.what(),
                     "Encounter a ValueFailureat an unrecoverable point, Terminating. Failure "
                     "was: invalidPassword");
    }
}
