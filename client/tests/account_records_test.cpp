// The account records and the envelopes read strictly and write their keys in order.
#include <gtest/gtest.h>

#include "domain/core/device_information/device_information.h"
#include "domain/core/failure.h"
#include "domain/core/response_model/list_account.h"
#include "domain/core/response_model/mfa_response.h"
#include "domain/core/response_model/user.h"
#include "domain/core/response_model/zelvor_response.h"
#include "domain/network/get_network_data_response/get_network_data_response.h"
#include "presentation/common/zelvor_ffi/zelvord_model.h"

// Covers which token wins, the fixed key order on writing, the round trip and the refusal of
// wrongly typed fields.
TEST(AccountRecords, UserReadsTokensAndAccountsAndWritesItsKeysInOrder) {
    // Holds both a plain token and a tokens object, plus an "extra" key that User does not write,
    // to show that an unknown key does not stop the read.
    const User both = User::fromJson(Json::parse(
        R"({"userId":"u1","token":"old","tokens":{"accessToken":"new","expiresIn":3600},
            "status":1,"accounts":[{"accountId":"a1","rootAccount":true}],"extra":1})"));
    // The token inside "tokens" goes before the plain one: "new" is returned although "old" is
    // there too.
    EXPECT_EQ(both.accessToken(), JText("new"));
    // ASSERT rather than EXPECT, because the next line indexes the first account and must not run
    // on an empty list.
    ASSERT_EQ(both.accounts.size(), 1u);
    EXPECT_EQ(both.accounts[0].rootAccount, JBool(true));

    // A null "tokens" reads as absent, so accessToken() falls back to the plain token.
    const User onlyToken = User::fromJson(Json::parse(R"({"token":"old","tokens":null})"));
    EXPECT_EQ(onlyToken.accessToken(), JText("old"));
    // An empty "tokens" object is accepted; with no plain token either, the result is nullopt and
    // not an error.
    EXPECT_EQ(User::fromJson(Json::parse(R"({"tokens":{}})")).accessToken(), std::nullopt);

    // Without tokens: no "tokens" key, but always an "accounts" array.
    EXPECT_EQ(json_record::dump(onlyToken.toJson()),
              R"({"accountId":null,"userId":null,"email":null,"appAuthEnabled":null,)"
              R"("smsAuthEnabled":null,"emailAuthEnabled":null,"firstName":null,"lastName":null,)"
              R"("secondaryEmail":null,"phoneNumber":null,"status":null,"lastLoginTime":null,)"
              R"("createdTime":null,"organizationId":null,"organizationName":null,)"
              R"("rootAccount":null,"changedPassword":null,"token":"old","refreshToken":null,)"
              R"("accounts":[]})");
    const Json written = both.toJson();
    // Only accessToken and expiresIn were given; the two missing members are written as null, in
    // their fixed places.
    EXPECT_EQ(json_record::dump(written["tokens"]),
              R"({"accessToken":"new","refreshToken":null,"tokenType":null,"expiresIn":3600})");
    // What toJson writes must read back as an equal record, nested tokens and accounts included.
    EXPECT_EQ(User::fromJson(written), both);

    // Each text breaks the type of one field: a number given as text, an object for a list, text
    // for an object, 1 for a boolean, a number for text. None is converted. The streamed text
    // names the case that failed.
    for (const char *bad : {R"({"status":"1"})", R"({"accounts":{}})", R"({"tokens":"t"})",
                            R"({"rootAccount":1})", R"({"email":5})"})
        EXPECT_THROW(User::fromJson(Json::parse(bad)), JsonTypeError) << bad;
}

// Covers lists of accounts as bare JSON arrays, the list reply around them, and the multi-factor
// challenge.
TEST(AccountRecords, AccountListsAndChallenge) {
    // One account with every field set and one with none. The createdTime value does not fit in 32
    // bits, so a narrower field would show up here.
    const std::vector<Account> accounts = {
        Account{"a1", "u1", "x@y.io", "Team", 1718012345678, false}, Account{}};
    const std::string text = accountModelToJson(accounts);
    EXPECT_EQ(text, R"([{"accountId":"a1","userId":"u1","email":"x@y.io","accountName":"Team",)"
                    R"("createdTime":1718012345678,"rootAccount":false},{"accountId":null,)"
                    R"("userId":null,"email":null,"accountName":null,"createdTime":null,)"
                    R"("rootAccount":null}])");
    // Null fields must come back as absent for the second account to compare equal.
    EXPECT_EQ(accountModelFromJson(text), accounts);
    // An empty array is a valid list, but the lone object below is refused even though its key is
    // a known one: the top level has to be an array.
    EXPECT_TRUE(accountModelFromJson("[]").empty());
    EXPECT_THROW(accountModelFromJson(R"({"accountId":"a1"})"), JsonTypeError);

    // An account list reply without "data" keeps the list absent, not empty.
    const auto noData = ListAccountResponse::fromJson(Json::parse(R"({"succeeded":true})"));
    EXPECT_EQ(noData.data, std::nullopt);
    // Absent data is written as null, which keeps it distinct from an empty list.
    EXPECT_EQ(json_record::dump(noData.toJson()),
              R"({"succeeded":true,"code":null,"message":null,"data":null})");

    const auto challenge =
        MFAResponse::fromMap(Json::parse(R"({"appAuthEnabled":true,"accessCode":"c1"})"));
    // This toJson returns finished text, so it is compared without json_record::dump. The six keys
    // missing from the input appear as null.
    EXPECT_EQ(challenge.toJson(),
              R"({"appAuthEnabled":true,"smsAuthEnabled":null,"appAuthPending":null,)"
              R"("smsAuthPending":null,"accessCode":"c1","smsPhoneNumber":null,"email":null,)"
              R"("emailAuthEnabled":null})");
}

// Covers the cloud envelope, the native library's status, device information, network data and the
// Failure type.
TEST(AccountRecords, EnvelopesAndReplyRecords) {
    // The cloud envelope carries "data" as it came; a wrong type fails.
    const auto reply = ZelvorResponse::fromJson(
        Json::parse(R"({"data":{"b":1,"a":[2]},"message":"ok","succeeded":true})"));
    // The envelope's own keys move into fixed order, from data, message, succeeded to succeeded,
    // code, message, data. Inside "data" the order stays as received: "b" still comes before "a".
    EXPECT_EQ(json_record::dump(reply.toJson()),
              R"({"succeeded":true,"code":null,"message":"ok","data":{"b":1,"a":[2]}})");
    // The text "true" does not pass for a boolean.
    EXPECT_THROW(ZelvorResponse::fromJson(Json::parse(R"({"succeeded":"true"})")), JsonTypeError);
    EXPECT_THROW(ZelvorResponse::fromJson(Json::parse(R"({"message":5})")), JsonTypeError);

    // The library's status: all three keys, of the right types, or no status at all.
    EXPECT_EQ(ZelvorNativeResponse::fromJson(R"({"succeeded":true,"code":1,"message":"m"})"),
              (ZelvorNativeResponse{1, "m", true}));
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    // Code is written first here, although the text read above began with succeeded.
    EXPECT_EQ((ZelvorNativeResponse{1, "m", true}).toJson(),
              R"({"code":1,"message":"m","succeeded":true})");
    // Stricter than the records above, where a missing or null field reads as absent: here a
    // missing key, a code given as text, a null message and a top level that is not an object all
    // end in the same JsonTypeError.
    for (const char *bad :
         {R"({"code":1,"message":"m"})", R"({"code":"1","message":"m","succeeded":true})",
          R"({"code":1,"message":null,"succeeded":true})", "null", "", "[]"})
        EXPECT_THROW(ZelvorNativeResponse::fromJson(bad), JsonTypeError) << bad;

    // Device information: absent parts stay absent; a present part must be an object.
    EXPECT_EQ(DeviceInformation::fromJson(Json::object()), DeviceInformation{});
    const auto info = DeviceInformation::fromJson(Json::parse(
        R"({"deviceInfo":{"deviceId":"d1"},"deviceOSInfo":{"deviceOSType":5},"appVersion":"1"})"));
    EXPECT_EQ(info.deviceInfo->deviceId, JText("d1"));
    EXPECT_EQ(info.deviceOSInfo->deviceOSType, JInt(5));
    EXPECT_THROW(DeviceInformation::fromJson(Json::parse(R"({"deviceInfo":"d1"})")), JsonTypeError);
    // The check reaches into nested parts: deviceOSInfo is a proper object here, but its type is
    // "5" where the read above took the number 5.
    EXPECT_THROW(
        DeviceInformation::fromJson(Json::parse(R"({"deviceOSInfo":{"deviceOSType":"5"}})")),
        JsonTypeError);

    const auto connected = GetNetworkDataResponse::fromJson(
        Json::parse(R"({"message":"success","data":[{"networkId":"n1","vynid":"3"}]})"));
    // Stops the test here if the list is absent, since the next line dereferences it.
    ASSERT_TRUE(connected.data.has_value());
    EXPECT_EQ(connected.data->at(0).vynid, JText("3"));
    // vynid is text: "3" was read above, while the number 3 is refused, even inside a list
    // element.
    EXPECT_THROW(GetNetworkDataResponse::fromJson(Json::parse(R"({"data":[{"vynid":3}]})")),
                 JsonTypeError);

    // Failure: a two-way match and its text form.
    const Failure message = Failure::errorMessage(QStringLiteral("Duplicate port"));
    EXPECT_EQ(message.toString(),
              QStringLiteral("Failure.errorMessage(errorMessage: Duplicate port)"));
    EXPECT_EQ(message.match([](const Failure::ServerError &) { return QString(); },
                            [](const Failure::ErrorMessage &m) { return m.errorMessage; }),
              QStringLiteral("Duplicate port"));
    // The two handlers give opposite answers, so the result shows which one ran.
    EXPECT_TRUE(Failure::serverError().match([](const Failure::ServerError &) { return true; },
                                             [](const Failure::ErrorMessage &) { return false; }));
    // Equality goes by content: two failures built separately from the same text are equal, while
    // a different kind is not.
    EXPECT_EQ(message, Failure::errorMessage(QStringLiteral("Duplicate port")));
    EXPECT_NE(message, Failure::serverError());
}
