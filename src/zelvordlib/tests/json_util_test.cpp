/*
 * Checks the helpers that read, edit and answer with JSON, and the text conversions beside them.
 * Getters fall back to the caller's default when a value is absent or of another type, so the
 * tests use defaults that differ from the stored values wherever the two could be confused.
 * Request checkers write their result into a response that starts as a success, and the first
 * failure stays in it through later checks. The tests share no variables and can run in any order;
 * only the file test touches the disk, in a temporary folder of its own.
 */
#include "json_util.h"

#include <gtest/gtest.h>

#include <limits>

#include "misc_util.h"
#include "test_util.h"

namespace {

using namespace zelvor;
using zelvor::test::TempDir;

TEST(JsonGetters, AcceptOnlyTheirOwnType) {
    const json j = json::parse(R"({
        "text": " \t\r\nnet-1 \n", "blank": "  \t", "five": 5, "fiveText": "5", "fiveFloat": 5.0,
        "big": 4294967297, "unsigned": 18446744073709551615, "negative": -7, "yes": true,
        "yesText": "true", "half": 3.5, "null": null, "obj": {"a": 1}
    })");
    // White space is cut at both ends: spaces, tabs, CR and LF. A text of nothing else becomes
    // empty and does not turn into the default, since the field is there and is a string.
    EXPECT_EQ(GetStr(j, "text", "d"), "net-1");
    EXPECT_EQ(GetStr(j, "blank", "d"), "");
    EXPECT_EQ(GetStr(j, "five", " d "), " d ");  // the default comes back untrimmed
    EXPECT_EQ(GetStr(j, "missing", "d"), "d");
    EXPECT_EQ(GetStr(j, "null", "d"), "d");

    EXPECT_EQ(GetInt(j, "five", 9), 5);
    EXPECT_EQ(GetInt(j, "negative", 9), -7);
    // The value is 2^32 + 1, so its low 32 bits are 1. A number too wide for the int is cut, not
    // replaced by the default.
    EXPECT_EQ(GetInt(j, "big", 9), 1);  // low 32 bits
    // No conversion is tried: the text "5", the float 5.0 and true all give the default, as a
    // missing key does.
    for (const char *key : {"fiveText", "fiveFloat", "yes", "missing", "obj"})
        EXPECT_EQ(GetInt(j, key, 9), 9) << key;

    EXPECT_EQ(GetLong(j, "big", 9), 4294967297LL);
    EXPECT_EQ(GetLong(j, "unsigned", 9), -1);  // the same 64 bits
    EXPECT_EQ(GetLong(j, "fiveText", 9), 9);

    EXPECT_TRUE(GetBool(j, "yes", false));
    EXPECT_FALSE(GetBool(j, "yesText", false));
    EXPECT_TRUE(GetBool(j, "five", true));

    EXPECT_EQ(GetDouble(j, "half", 1.25), 3.5);
    // The integer 5 is no double here, so the default 1.25 comes back; a whole number has to be
    // stored as 5.0 to be read.
    EXPECT_EQ(GetDouble(j, "five", 1.25), 1.25);

    EXPECT_EQ(GetJson(j, "obj"), json({{"a", 1}}));
    // A missing key and a stored null look the same to the caller.
    EXPECT_TRUE(GetJson(j, "missing").is_null());
    EXPECT_TRUE(GetJson(j, "null").is_null());
}

TEST(JsonGetters, GiveDefaultsOnValuesThatAreNotObjects) {
    // An array, a text, a null and a number have no keys to look up, and each getter must answer
    // with its default instead of throwing.
    for (const json &notObject : {json::array({1, 2}), json("text"), json(), json(5)}) {
        EXPECT_EQ(GetStr(notObject, "k", "d"), "d");
        EXPECT_EQ(GetInt(notObject, "k", 3), 3);
        EXPECT_EQ(GetLong(notObject, "k", 4), 4);
        EXPECT_TRUE(GetBool(notObject, "k", true));
        EXPECT_EQ(GetDouble(notObject, "k", 0.5), 0.5);
        EXPECT_TRUE(GetJson(notObject, "k").is_null());
    }
}

TEST(JsonEditing, RemoveAndSetIf) {
    json j = {{"a", 1}, {"b", "x"}};
    RemoveJsonKey(j, "a");
    RemoveJsonKey(j, "missing");
    EXPECT_EQ(j, json({{"b", "x"}}));
    json notObject = json::array({1});
    RemoveJsonKey(notObject, "a");
    EXPECT_EQ(notObject, json::array({1}));

    // An empty text and a zero mean "not given": they neither replace the stored "x" nor add the
    // key "n". So SetJsonIf cannot be used to clear a field.
    SetJsonIf(j, "b", std::string());
    SetJsonIf(j, "n", int64_t{0});
    EXPECT_EQ(j, json({{"b", "x"}}));
    SetJsonIf(j, "b", std::string("y"));
    // 2^40 does not fit in 32 bits, so this also shows that the number is stored at its full
    // width.
    SetJsonIf(j, "n", int64_t{1} << 40);
    EXPECT_EQ(j, json({{"b", "y"}, {"n", int64_t{1} << 40}}));
}

TEST(JsonEditing, File2JsonObj) {
    TempDir dir;
    // A missing file is a null value, while a file with broken content throws, so callers can tell
    // the two apart.
    EXPECT_TRUE(File2JsonObj(dir / "missing.json").is_null());
    SaveFile(dir / "good.json", "  {\"users\": []}  ");
    EXPECT_EQ(File2JsonObj(dir / "good.json"), json({{"users", json::array()}}));
    SaveFile(dir / "bad.json", "{\"users\": [}");
    EXPECT_THROW(File2JsonObj(dir / "bad.json"), json::parse_error);
    // A second value after the first is an error too; the file must hold exactly one.
    SaveFile(dir / "two.json", "{} {}");
    EXPECT_THROW(File2JsonObj(dir / "two.json"), json::parse_error);
}

TEST(ResponseEnvelope, SuccessIsTheMessageAlone) {
    // The code and the succeeded flag read the same for a refusal such as this one, so only the
    // message tells the outcome. Keys are written in sorted order, which lets the test compare
    // whole strings.
    EXPECT_EQ(JsonObj2Str(InitResponse("Duplicate port")),
              R"({"code":200000000,"message":"Duplicate port","succeeded":true})");
    EXPECT_EQ(JsonObj2Str(json()),
              R"({"code":200000000,"message":"Nullptr error","succeeded":true})");
    EXPECT_EQ(JsonObj2Str(json({{"b", 1}, {"a", "é"}})), "{\"a\":\"é\",\"b\":1}");

    struct Case {
        json response;
        bool ok;
    };
    // Only the message decides, by an exact match: a false succeeded flag is ignored, while
    // another case, a space at the end, a number or a missing message is not OK.
    const Case cases[] = {
        {InitResponseOK(), true},
        {{{"message", "success"}, {"succeeded", false}}, true},
        {{{"message", "Success"}}, false},
        {{{"message", "success "}}, false},
        {{{"message", 1}}, false},
        {json::object(), false},
        {json(), false},
    };
    for (const auto &c : cases) EXPECT_EQ(IsResponseOK(c.response), c.ok) << c.response.dump();
}

TEST(RequestCheckers, TheFirstFailureIsReported) {
    using Checker = void (*)(const json &, json &, const std::string &);
    struct Case {
        Checker check;
        json request;
        std::string key;
        std::string message;
    };
    const json request = json::parse(R"({"networkId": 5, "blank": "   ", "name": "n",
        "indexConf": {}, "empty": [], "list": [1], "port": 8.5, "portText": "9001", "count": 3,
        "obj": {"a": 1}})");
    // The checks for emptiness also report a missing field, so they need no CheckJsonNoField
    // before them. CheckJsonFieldCannotEmpty wants a text: the number 5 counts as empty, as does a
    // text of spaces. The array check tells a wrong type from an empty list.
    const Case cases[] = {
        {CheckJsonNoField, json::object(), "networkId", "No field: networkId"},
        {CheckJsonNoField, json::array(), "networkId", "No field: networkId"},
        {CheckJsonNoField, request, "name", "success"},
        {CheckJsonFieldCannotEmpty, request, "networkId", "Field cannot be empty: networkId"},
        {CheckJsonFieldCannotEmpty, request, "blank", "Field cannot be empty: blank"},
        {CheckJsonFieldCannotEmpty, request, "missing", "No field: missing"},
        {CheckJsonFieldCannotEmpty, request, "name", "success"},
        {CheckJsonFieldMustObject, request, "list", "Field must be object: list"},
        {CheckJsonFieldMustObject, request, "obj", "success"},
        {CheckJsonFieldMustArray, request, "obj", "Field must be array: obj"},
        {CheckJsonFieldMustArray, request, "empty", "success"},
        {CheckJsonFieldMustInteger, request, "port", "Field must be integer: port"},
        {CheckJsonFieldMustInteger, request, "portText", "Field must be integer: portText"},
        {CheckJsonFieldMustInteger, request, "count", "success"},
        {CheckJsonArrayCannotEmpty, request, "indexConf", "Field must be array: indexConf"},
        {CheckJsonArrayCannotEmpty, request, "empty", "Array cannot be empty: empty"},
        {CheckJsonArrayCannotEmpty, request, "missing", "No field: missing"},
        {CheckJsonArrayCannotEmpty, request, "list", "success"},
    };
    for (const auto &c : cases) {
        // Each case starts from a fresh success, and a check that passes must leave it untouched.
        json response = InitResponseOK();
        c.check(c.request, response, c.key);
        EXPECT_EQ(response, InitResponse(c.message)) << c.key << " " << c.request.dump();
    }

    // A later check never overwrites the first failure.
    json response = InitResponseOK();
    // The later two would report "data", which is missing as well. Since they keep the first
    // message, checks can be called in a row and the response looked at once at the end.
    CheckJsonNoField(json::object(), response, "networkId");
    CheckJsonFieldMustArray(json::object(), response, "data");
    CheckJsonArrayCannotEmpty(json::object(), response, "data");
    EXPECT_EQ(response, InitResponse("No field: networkId"));
}

TEST(TextConversions, NumbersAndSwitches) {
    // Space before the number and text after it are allowed, so this reads 42. Without any digits
    // the default is returned.
    EXPECT_EQ(str2long("  42abc", 7), 42);
    EXPECT_EQ(str2long("-13", 7), -13);
    EXPECT_EQ(str2long("abc", 7), 7);
    EXPECT_EQ(str2long("", 7), 7);
    // A number past 64 bits gives the default and not the nearest limit.
    EXPECT_EQ(str2long("99999999999999999999", 7), 7);
    // Doubles of this size lie 1024 apart, so the last digit would be lost if the text were ever
    // read through one.
    EXPECT_EQ(str2long("7205759403792793601", 0), 7205759403792793601LL);
    EXPECT_EQ(str2longlong("9223372036854775807", 0), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(str2longlong("x", -1), -1);

    EXPECT_EQ(bool2str(true), "true");
    EXPECT_EQ(bool2str(false), "false");
    EXPECT_TRUE(str2bool("TRUE", false));
    EXPECT_FALSE(str2bool("False", true));
    EXPECT_TRUE(str2bool("yes", true));
    // Nothing is trimmed here, unlike in str2long: with its space the text is an unknown word and
    // gives the default.
    EXPECT_FALSE(str2bool(" true", false));
    EXPECT_TRUE(str2bool("", true));
}

}  // namespace
