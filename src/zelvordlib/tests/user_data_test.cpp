/*
 * Checks how a User record is read from a sign-in answer, written back as JSON and asked about its
 * multi-factor state. Reading starts from a default record and is lenient: a missing or wrongly
 * typed value leaves a default or a placeholder instead of raising an error. Writing leaves out
 * the password and the one-time code, so a round trip is compared as JSON and not field by field.
 * The reading and writing tests share one sample answer, so a change to it affects both.
 */
#include "user_data.h"

#include <gtest/gtest.h>

namespace {

using namespace zelvor;
using nlohmann::json;

User ReadUser(const char *text) {
    User user;
    from_json(json::parse(text), user);
    return user;
}

// The spaces around userId and the sparse second account are deliberate: they exercise trimming
// and the defaults for absent fields.
const char *const kSignInAnswer = R"({
    "accountId": "1790235500000000007", "userId": " 1790235400000000013 ",
    "email": "ana@example.com", "firstName": "Ana", "lastName": "Lima",
    "secondaryEmail": "", "smsPhoneNumber": "+351 910 000 000", "status": 1,
    "lastLoginTime": 1718012345678, "createdTime": 1700000000123,
    "organizationId": "o1", "organizationName": "Alpha", "token": "tok-1",
    "accessCode": "", "emailAuthEnabled": true, "appAuthEnabled": false,
    "smsAuthEnabled": true, "appAuthPending": false, "smsAuthPending": true,
    "accounts": [
        {"accountId": "a1", "userId": "u1", "email": "ana@example.com", "accountName": "Alpha",
         "createdTime": 1700000000123, "rootAccount": true},
        {"accountId": "a2", "email": "ana@beta.example"}]})";

TEST(UserRecord, ReadsTheSignInAnswer) {
    User user = ReadUser(kSignInAnswer);
    EXPECT_EQ(user.userId, "1790235400000000013");
    EXPECT_EQ(user.phoneNumber, "+351 910 000 000");
    EXPECT_EQ(user.lastLoginTime, 1718012345678);  // milliseconds stay whole
    EXPECT_EQ(user.createdTime, 1700000000123);
    ASSERT_EQ(user.accounts.size(), 2u);
    EXPECT_TRUE(user.accounts[0].rootAccount);
    EXPECT_EQ(user.accounts[1].accountId, "a2");
    EXPECT_EQ(user.accounts[1].createdTime, 0);
    EXPECT_FALSE(user.accounts[1].rootAccount);
}

TEST(UserRecord, FieldRules) {
    struct Case {
        const char *text;
        std::string phone, userId;
    };
    // phoneNumber wins over smsPhoneNumber, which is used only when the former is absent. A userId
    // that is missing, blank or not a string becomes "MFA-userId".
    const Case cases[] = {
        {R"({"userId":"u","smsPhoneNumber":"2"})", "2", "u"},
        {R"({"userId":"u","phoneNumber":"1","smsPhoneNumber":"2"})", "1", "u"},
        {R"({"userId":"u"})", "", "u"},
        {R"({})", "", "MFA-userId"},
        {R"({"userId":"  "})", "", "MFA-userId"},
        {R"({"userId":42})", "", "MFA-userId"},
    };
    for (const auto &c : cases) {
        User user = ReadUser(c.text);
        EXPECT_EQ(user.phoneNumber, c.phone) << c.text;
        EXPECT_EQ(user.userId, c.userId) << c.text;
    }
    // Values are not converted between types: the text "1" gives status 0, the number 1 does not
    // count as true, and an object is not taken for a list.
    User mistyped = ReadUser(R"({"status":"1","emailAuthEnabled":1,"accounts":{"a":1}})");
    EXPECT_EQ(mistyped.status, 0);
    EXPECT_FALSE(mistyped.emailAuthEnabled);
    EXPECT_TRUE(mistyped.accounts.empty());
    EXPECT_TRUE(ReadUser(R"({"accounts":"a1"})").accounts.empty());
}

TEST(UserRecord, WritesTwentyKeysAndNoPassword) {
    User user = ReadUser(kSignInAnswer);
    // Set in memory so that the searches below would find them if they were written.
    user.password = "sign-in-password";
    user.emailAuthRequired = true;
    user.emailAuthCode = "908172";
    json written = user;
    // The exact count catches a field that is added to the output by accident.
    EXPECT_EQ(written.size(), 20u);
    EXPECT_EQ(written.count("smsPhoneNumber"), 0u);
    EXPECT_EQ(written.dump().find("sign-in-password"), std::string::npos);
    EXPECT_EQ(written.dump().find("908172"), std::string::npos);
    EXPECT_EQ(written["phoneNumber"], "+351 910 000 000");
    EXPECT_EQ(written["accounts"].size(), 2u);
    // No accounts are written as an empty list, not as null.
    EXPECT_EQ(json(User{})["accounts"], json::array());

    User back;
    from_json(written, back);
    EXPECT_EQ(json(back), written);
}

TEST(UserRecord, MultiFactorState) {
    User fresh;
    EXPECT_TRUE(fresh.IsMfaDone());
    EXPECT_FALSE(fresh.IsMfaAuthPending());
    EXPECT_FALSE(fresh.IsUnfulfilledMfaWhenLogin());

    User pendingOnly;
    pendingOnly.appAuthPending = true;
    // A pending method counts only once some method is enabled; enabling SMS is enough even though
    // the app is the pending one.
    EXPECT_FALSE(pendingOnly.IsMfaAuthPending());
    EXPECT_TRUE(pendingOnly.IsUnfulfilledMfaWhenLogin());
    pendingOnly.smsAuthEnabled = true;
    EXPECT_TRUE(pendingOnly.IsMfaAuthPending());

    User emailOnly;
    emailOnly.emailAuthEnabled = true;
    EXPECT_TRUE(emailOnly.IsUnfulfilledMfaWhenLogin());
    // Being done depends on what is required, not on what is enabled: email alone leaves it true,
    // and a required SMS check makes it false.
    EXPECT_TRUE(emailOnly.IsMfaDone());
    emailOnly.smsAuthRequired = true;
    EXPECT_FALSE(emailOnly.IsMfaDone());
}

}  // namespace
