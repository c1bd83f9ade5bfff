/*
 * Runs the logger end to end and checks what reaches its two destinations, standard error and a
 * registered file. The fixture opens a log file, hands it to the logger, and lets each test log
 * some lines and then compare the captured standard error with the text of the file. Levels, quiet
 * mode, JSON suppression and unit-test mode are settings of the whole process, so a test that
 * changes one has to leave it usable for the next. The tests without the fixture register and
 * close their own files, or check the masking, level and path functions directly.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using nlohmann::json;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using zelvor::test::Slurp;
using zelvor::test::TempDir;

// The log with one file output in the first slot, as the daemon runs it.
class LogFile : public testing::Test {
  protected:
    // Both steps are fatal assertions because every later check reads this file. Setting 5 is the
    // most talkative, so a test sees lines of all levels until it lowers the setting itself.
    void SetUp() override {
        path_ = dir_ / "zelvord.log";
        FILE *fp = fopen(path_.c_str(), "a");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(log_add_fp(fp, 5), 0);
        log_set_level(5);
    }
    // Runs after a failed test too, which keeps a switch set by one test from silencing the next.
    // The level is not reset here, since SetUp sets it again. The log is closed before dir_ is
    // destroyed, because members go only after TearDown.
    void TearDown() override {
        close_log_file();
        log_set_quiet(false);
        setSuppressJsonLog(false);
        setUnitTest(false);
    }
    // Reads the file while the logger still has it open. The tests therefore rely on a line being
    // flushed by the time log_log returns.
    std::string FileText() const { return Slurp(path_); }

    TempDir dir_;
    std::string path_;
};

// Logs secrets in two shapes, a document that parses and a text that does not, since masking has
// to work for both. After that, no secret may be found in either output.
TEST_F(LogFile, SecretsReachNeitherTheFileNorStandardError) {
    // Every secret the daemon's documents carry, at the depths and in the forms they come in.
    const std::vector<std::string> secrets = {
        "pw-top-level",      "tok-ABCDEF",        "+49 151 0000000",  "AKID-1234",
        "chan-priv-aaaa",    "ckc-priv-bbbb",     "pqc-priv-cccc",    "vc-778899",
        "access-code-42",    "email-code-1111",   "sms-code-2222",    "app-code-3333",
        "channelPriv-dddd",  "ckcPriv-eeee",      "pqcSignPriv-ffff", "mds-pass-in-array",
        "raw-json-mds-pass", "nested-token-9999", "987654",           "pc-5a56504e",
        "data-priv-gggg",    "rt-refresh-1",      "sso-token-2"};
    // The entries use the list above by position, so inserting a secret in the middle shifts the
    // ones after it. secrets[18] is the exception: it appears below as the bare number 987654, to
    // cover a secret that is not a string.
    json doc = {
        {"password", secrets[0]},
        {"token", secrets[1]},
        {"phoneNumber", secrets[2]},
        {"accessKeyId", secrets[3]},
        {"node",
         {{"channel-private-key", secrets[4]},
          {"ckc-private-key", secrets[5]},
          {"pqc-sign-private-key", secrets[6]}}},
        {"verificationCode", secrets[7]},
        {"accessCode", secrets[8]},
        {"codes",
         {{"emailAuthCode", secrets[9]},
          {"smsAuthCode", secrets[10]},
          {"appAuthCode", secrets[11]}}},
        {"users", json::array({{{"networks", json::array({{{"channelPrivateKey", secrets[12]},
                                                           {"ckcPrivateKey", secrets[13]},
                                                           {"pqcSignPrivateKey", secrets[14]},
                                                           {"networkId", "net-visible"}}})}}})},
        {"mdsConf",
         {{"cacheConf", json::array({{{"host", "mds.example"}, {"password", secrets[15]}}})}}},
        // A network's raw JSON travels as text holding a document of its own.
        {"rawJson", json{{"mdsConf", {{"cacheConf", json::array({{{"password", secrets[16]}}})}}},
                         {"auth", {{"token", secrets[17]}}}}
                        .dump()},
        {"smsCheck", {{"verificationCode", 987654}}},
        {"node-conf", {{"passcode", secrets[19]}, {"data-private-key", secrets[20]}}},
        {"user", {{"refreshToken", secrets[21]}, {"ssoToken", secrets[22]}}},
    };

    // A body that does not parse, cut short and with bytes that are not UTF-8.
    const std::vector<std::string> cutSecrets = {"pw-cut-short", "73918264", "tok-unterminated"};
    // Covers three forms at once: a space between key and colon, a number without quotes as the
    // value, and a last string whose closing quote never comes.
    const std::string cut = "{\"email\":\"a@b.example\",\"name\":\"\xff\xfe\",\"password\" : \"" +
                            cutSecrets[0] + "\",\"accessCode\":" + cutSecrets[1] +
                            ",\"nested\":{\"token\":\"" + cutSecrets[2];

    CaptureStderr();
    log_log(LOG_ERROR, "session.cpp", 77, doc.dump());
    // Here the broken body arrives as an argument behind other words, and in the next call it is
    // the whole message. Masking has to find the keys in both.
    log_log(LOG_ERROR, "http_worker.cpp", 78, "Bad request format: %s", cut);
    log_log(LOG_ERROR, "http_worker.cpp", 79, cut);
    std::string err = GetCapturedStderr();
    std::string file = FileText();

    for (const auto &secret : cutSecrets) {
        EXPECT_EQ(err.find(secret), std::string::npos) << secret << " on standard error";
        EXPECT_EQ(file.find(secret), std::string::npos) << secret << " in the log file";
    }
    // The searches above would also pass on an empty file. This one shows that the broken text was
    // written, with only its secrets taken out.
    EXPECT_NE(file.find("a@b.example"), std::string::npos);
    for (const auto &secret : secrets) {
        EXPECT_EQ(err.find(secret), std::string::npos) << secret << " on standard error";
        EXPECT_EQ(file.find(secret), std::string::npos) << secret << " in the log file";
    }
    // The document is still there, masked, with its harmless values.
    EXPECT_NE(file.find("net-visible"), std::string::npos);
    EXPECT_NE(file.find("mds.example"), std::string::npos);
    // The blank after the colon comes from the indented form in which the logger writes JSON;
    // doc.dump() itself puts none there.
    EXPECT_NE(file.find("\"password\": \"***\""), std::string::npos);
    EXPECT_NE(err.find("net-visible"), std::string::npos);
}

// Both outputs share level, file name, line number and message, but standard error carries only
// the time while the file carries the date as well.
TEST_F(LogFile, LineFormatOnStandardErrorAndInTheFile) {
    CaptureStderr();
    // A std::string goes in for %s as it is, without c_str(), so log_log has to convert its
    // arguments before formatting.
    log_log(LOG_INFO, "network_holder.cpp", 123, "started %s on port %d", std::string("vyn0"),
            9001);
    log_log(LOG_ERROR, "network_holder.cpp", 7, "failed");
    std::string err = GetCapturedStderr();
    std::string file = FileText();

    // "INFO" is padded to five characters so the file names line up with "ERROR" lines.
    EXPECT_TRUE(std::regex_search(
        err, std::regex(R"(^\d\d:\d\d:\d\d INFO  network_holder\.cpp:123: started vyn0 on )"
                        R"(port 9001\n\d\d:\d\d:\d\d ERROR network_holder\.cpp:7: failed\n$)")))
        << err;
    // There is no closing $ here, because the ERROR line follows in the same file.
    EXPECT_TRUE(std::regex_search(
        file, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO  network_holder\.cpp:123: )"
                         R"(started vyn0 on port 9001\n)")))
        << file;
}

// With no arguments the message must not be treated as a format. Handed to printf, "%s %d %n"
// would read arguments that do not exist, and %n would even write through one.
TEST_F(LogFile, MessagesWithoutArgumentsAreWrittenAsTheyStand) {
    log_log(LOG_WARN, "a.cpp", 1, "100% done, %s %d %n");
    log_log(LOG_WARN, "a.cpp", 2, std::string("ratio 5%s"));
    std::string file = FileText();
    EXPECT_NE(file.find("a.cpp:1: 100% done, %s %d %n\n"), std::string::npos) << file;
    EXPECT_NE(file.find("a.cpp:2: ratio 5%s\n"), std::string::npos) << file;
}

// A message that parses as JSON starts on a line of its own, indented by two, with its keys in
// sorted order. Even "200" counts, being a valid JSON number, whereas plain words stay on the
// prefix line.
TEST_F(LogFile, JsonMessagesAreIndentedOrSuppressed) {
    log_log(LOG_WARN, "a.cpp", 1, R"({"b":1,"a":{"token":"t"}})");
    log_log(LOG_WARN, "a.cpp", 2, "200");
    log_log(LOG_WARN, "a.cpp", 3, "plain words");
    setSuppressJsonLog(true);
    log_log(LOG_WARN, "a.cpp", 4, R"({"token":"t"})");
    log_log(LOG_WARN, "a.cpp", 5, "still words");
    std::string file = FileText();
    EXPECT_NE(file.find("a.cpp:1: \n{\n  \"a\": {\n    \"token\": \"***\"\n  },\n  \"b\": 1\n}\n"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("a.cpp:2: \n200\n"), std::string::npos);
    EXPECT_NE(file.find("a.cpp:3: plain words\n"), std::string::npos);
    EXPECT_NE(file.find("a.cpp:4: \n"), std::string::npos);
    EXPECT_EQ(file.find("a.cpp:4: \n{"), std::string::npos);
    EXPECT_NE(file.find("a.cpp:5: still words\n"), std::string::npos);
}

// Settings run against the levels: a higher setting lets more through. Setting 2, for example,
// writes WARN, ERROR and FATAL. Values outside the range act like the nearest end, so -3 behaves
// as 0 and 9 as 5.
TEST_F(LogFile, SettingLevelsFilterEveryOutput) {
    struct Case {
        int setting;
        int lowestWritten;
    };
    const Case cases[] = {{-3, LOG_FATAL}, {0, LOG_FATAL}, {1, LOG_ERROR}, {2, LOG_WARN},
                          {3, LOG_INFO},   {4, LOG_DEBUG}, {5, LOG_TRACE}, {9, LOG_TRACE}};
    for (const auto &c : cases) {
        // Also changes the filter of the file, although that was registered with setting 5 in
        // SetUp.
        log_set_level(c.setting);
        for (int level = LOG_TRACE; level <= LOG_FATAL; ++level) {
            // The file keeps growing over all cases, so each pair of setting and level needs a
            // mark of its own, such as "case2level3".
            std::string mark = "case" + std::to_string(c.setting) + "level" + std::to_string(level);
            CaptureStderr();
            log_log(level, "a.cpp", 1, "%s", mark);
            std::string err = GetCapturedStderr();
            bool expected = level >= c.lowestWritten;
            EXPECT_EQ(err.find(mark) != std::string::npos, expected) << mark;
            EXPECT_EQ(FileText().find(mark) != std::string::npos, expected) << mark;
        }
    }
}

TEST_F(LogFile, QuietSilencesStandardErrorOnly) {
    log_set_quiet(true);
    CaptureStderr();
    log_log(LOG_ERROR, "a.cpp", 1, "to the file only");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_NE(FileText().find("to the file only"), std::string::npos);
}

// Uses the highest level, with and without arguments, so that neither way into log_log can slip
// past the mode. TearDown switches it off again.
TEST_F(LogFile, UnitTestModeWritesNothing) {
    setUnitTest(true);
    CaptureStderr();
    log_log(LOG_FATAL, "a.cpp", 1, "never %d", 1);
    log_log(LOG_FATAL, "a.cpp", 2, "never");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(FileText(), "");
}

// The table has 32 slots and SetUp's file holds one. The loop fills the other 31, after which
// callbacks and files alike are refused with -1.
TEST_F(LogFile, AThirtyThirdOutputIsRefused) {
    log_LogFn ignore = [](log_Event *) {};
    for (int i = 1; i < 32; ++i) ASSERT_EQ(log_add_callback(ignore, nullptr, LOG_TRACE), 0) << i;
    EXPECT_EQ(log_add_callback(ignore, nullptr, LOG_TRACE), -1);
    EXPECT_EQ(log_add_fp(stderr, 5), -1);
}

// Registers two files one after the other and checks that each receives only the line logged while
// it was open. Setting 2 lets ERROR through, so the level does not hide either line.
TEST(Log, ClosingTheLogFileFreesTheFirstSlot) {
    TempDir dir;
    FILE *fp = fopen((dir / "first.log").c_str(), "a");
    ASSERT_EQ(log_add_fp(fp, 2), 0);
    log_log(LOG_ERROR, "a.cpp", 1, "before");
    close_log_file();
    close_log_file();  // nothing registered any more: no effect
    FILE *second = fopen((dir / "second.log").c_str(), "a");
    ASSERT_EQ(log_add_fp(second, 2), 0);
    log_log(LOG_ERROR, "a.cpp", 2, "after");
    close_log_file();
    EXPECT_NE(Slurp(dir / "first.log").find("before"), std::string::npos);
    EXPECT_EQ(Slurp(dir / "first.log").find("after"), std::string::npos);
    EXPECT_NE(Slurp(dir / "second.log").find("after"), std::string::npos);
}

TEST(Log, FileOutputLevelSetsTheTraceSwitches) {
    struct Case {
        int setting;
        bool traceOrDebug, trace;
    };
    TempDir dir;
    // The last case, 3, comes after 5 on purpose of order: both switches were on by then, and
    // registering a less talkative file has to turn them off again.
    for (const Case &c : {Case{2, false, false}, Case{4, true, false}, Case{5, true, true},
                          Case{3, false, false}}) {
        FILE *fp = fopen((dir / "switches.log").c_str(), "a");
        ASSERT_EQ(log_add_fp(fp, c.setting), 0);
        EXPECT_EQ(is_trace_or_debug_log(), c.traceOrDebug) << c.setting;
        EXPECT_EQ(is_trace(), c.trace) << c.setting;
        close_log_file();
    }
}

// maskJson has two forms, one that changes a json value in place and one that takes text and
// returns the masked text. Both are covered here.
TEST(Log, MaskJsonWalksEveryDepth) {
    struct Case {
        json in, out;
    };
    // Keys must match exactly, including case, so "Password" and "passwords" are kept. Null and
    // booleans under a secret key stay as they are, and a secret name that is merely an array
    // element is no key.
    const Case cases[] = {
        // A secret key holding an object is walked, not replaced.
        {{{"token", {{"password", "p"}, {"x", 1}}}}, {{"token", {{"password", "***"}, {"x", 1}}}}},
        {{{"a", json::array({json::array({{{"password", "p"}}})})}},
         {{"a", json::array({json::array({{{"password", "***"}}})})}}},
        {{{"password", nullptr}, {"token", true}}, {{"password", nullptr}, {"token", true}}},
        {{{"Password", "kept"}, {"passwords", "kept"}},
         {{"Password", "kept"}, {"passwords", "kept"}}},
        {{{"note", "{\"x\":1}"}}, {{"note", "{\"x\":1}"}}},
        {json::array({"password", "token"}), json::array({"password", "token"})},
    };
    for (const auto &c : cases) {
        json value = c.in;
        maskJson(value);
        EXPECT_EQ(value, c.out) << c.in.dump();
    }
    EXPECT_EQ(maskJson(std::string()), "");

    // Text that does not parse keeps everything but the values of secret-bearing keys.
    struct TextCase {
        std::string in, out;
    };
    // A name counts as a key only when a colon follows, so the value "token" in {"a":"token"
    // stays. An escaped quote does not end a value: p\"q is replaced whole. The number -55 becomes
    // a quoted "***", and a key with nothing after its colon is left alone.
    const TextCase texts[] = {
        {"not json {", "not json {"},
        {R"({"token":"abc)", R"({"token":"***")"},
        {R"({"a":"token","b":"x")", R"({"a":"token","b":"x")"},
        {R"({"token" : {"password":"p\"q","x":1)", R"({"token" : {"password":"***","x":1)"},
        {R"(["smsAuthCode", 5, {"smsAuthCode":-55,"k":"v")",
         R"(["smsAuthCode", 5, {"smsAuthCode":"***","k":"v")"},
        {R"(cut {"password":)", R"(cut {"password":)"},
    };
    for (const auto &t : texts) EXPECT_EQ(maskJson(t.in), t.out) << t.in;
}

TEST(Log, LevelNamesAndSettingLevels) {
    const char *names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    for (int level = 0; level < 6; ++level) EXPECT_STREQ(log_level_string(level), names[level]);
    EXPECT_EQ(zelvor::GetDefaultLogLevel(), 2);
    // Out-of-range values fall back to the default, 2, instead of moving to the nearest end as in
    // log_set_level. Hidden INFO together with visible WARN proves it: 7 taken as 5 would show
    // both, and -1 taken as 0 would show neither.
    for (int outOfRange : {7, -1}) {
        zelvor::SetZelvorLogLevel(outOfRange);
        CaptureStderr();
        log_log(LOG_INFO, "a.cpp", 1, "info");
        log_log(LOG_WARN, "a.cpp", 2, "warn");
        std::string err = GetCapturedStderr();
        EXPECT_EQ(err.find("info"), std::string::npos) << outOfRange;
        EXPECT_NE(err.find("warn"), std::string::npos) << outOfRange;
    }
}

// The full names are built from the current folder, so changing the folder moves the log and its
// backlog together. Unit-test mode is switched off by hand, as no fixture does it here.
TEST(Log, LogPathsFollowTheFolderAndUnitTestMode) {
    zelvor::SetLogPath("/var/lib/zelvor/logs");
    EXPECT_EQ(zelvor::GetLogFullName(), "/var/lib/zelvor/logs/zelvord.log");
    EXPECT_EQ(zelvor::GetZelvorBackLogPath(), "/var/lib/zelvor/logs/zelvord_logs");
    setUnitTest(true);
    EXPECT_EQ(zelvor::GetLogPath(), "/tmp");
    EXPECT_EQ(zelvor::GetLogFullName(), "/tmp/zelvord.log");
    setUnitTest(false);
    EXPECT_EQ(zelvor::GetLogPath(), "/tmp");  // kept once set
}

}  // namespace
