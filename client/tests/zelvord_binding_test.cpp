// The daemon binding against a fake libzelvord: calls on workers, buffers, the message check,
// time-outs and failures with their neutral values.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSemaphore>
#include <QTimer>
#include <atomic>
#include <map>
#include <thread>

#include "client_test_env.h"
#include "domain/config/settings.h"
#include "domain/core/async.h"
#include "fake_zelvord_calls.h"
#include "presentation/common/zelvor_ffi/zelvor_ffi_impl.h"
#include "presentation/common/zelvor_ffi/zelvord_impl.h"

using namespace std::chrono_literals;

namespace {

// Builds the status object that the fake library replies with. The text in extra goes in as it
// stands before the closing brace, so it must be empty or start with a comma and hold whole
// members, or the reply no longer parses. The message is not escaped either. succeeded is always
// true, so a test tells replies apart by message, code and extra only.
std::string envelope(const std::string &message, std::int64_t code = 200000000,
                     const std::string &extra = "") {
    return R"({"message":")" + message + R"(","succeeded":true,"code":)" + std::to_string(code) +
           extra + "}";
}

// The reply is the text the export writes, and result is the number it returns. The two are
// independent: Connect scripted with 7 makes doConnectZelvord answer 7, whatever the text says.
void script(const char *name, const std::string &reply, int delayMs = 0,
            std::int32_t result = INT32_MIN) {
    FakeZelvordScript(name, reply.c_str(), delayMs, result);
}

// Each test starts with an empty fake and a binding on it with a time-out of two seconds. The
// library path is set before the binding is made, and a test that changes the path makes a new
// binding afterwards.
class Binding : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fake's scripts and recorded calls are shared by the whole process. Clearing them
        // lets a test take index 0 as its own first call of an export.
        FakeZelvordReset();
        AppSettings::set(QStringLiteral("daemon/libraryPath"), QStringLiteral(ZELVOR_FAKE_ZELVORD));
        makeBinding(2s);
    }
    void TearDown() override {
        // The seams are static and hold lambdas that capture a test's locals by reference. Those
        // locals are gone once the test body has returned, so a later call must not find the
        // lambdas still set.
        ZelvorFFIImpl::testSeams() = {};
        // Every worker ends and frees its buffers, also after its caller stopped waiting.
        EXPECT_TRUE(spinUntil([] {
            return ZelvorFFIImpl::workersRunning() == 0 && ZelvorFFIImpl::buffersInUse() == 0;
        }));
        AppSettings::resetOverrides();
    }
    // Replaces the binding and listens to the new one. The list of shown messages is kept, so
    // messages from before and after the change add up in it.
    void makeBinding(std::chrono::milliseconds timeout) {
        binding = std::make_unique<ZelvordImpl>(nullptr, timeout);
        QObject::connect(binding.get(), &ZelvordImpl::showErrorMessage,
                         [this](const QString &m) { shown.append(m); });
    }

    std::unique_ptr<ZelvordImpl> binding;
    QStringList shown;
};

}  // namespace

TEST_F(Binding, CallsEachExportWithItsArgumentsAndBuffers) {
    script("IsConnected", envelope("success", 200000000, R"(,"isConnected":true)"));
    EXPECT_EQ(await(binding->isConnectedZelvord({"u1", 3})), true);
    EXPECT_EQ(fakeZelvordCallsOf("IsConnected")[0]["args"], Json::parse(R"(["u1",3])"));
    // IsConnected has no size companion, so its reply needs the full default buffer.
    EXPECT_GE(fakeZelvordCallsOf("IsConnected")[0]["outSize"].get<int>(),
              ZelvorFFIImpl::resultBufferSize);

    script("Connect", envelope("success", 200000000, R"(,"networkId":"n1")"), 0, 7);
    const ZelvorNetworkConnect connect{
        R"({"networkId":"n1","port":9001})", R"([{"targetHost":null}])", "[]", "acc", "tok", "u1"};
    EXPECT_EQ(await(binding->doConnectZelvord(connect)), 7);
    // The three JSON texts are joined into one argument as nested values, not as quoted strings,
    // and the null target host is kept. The comparison is on the serialized text, so the order of
    // the keys counts too. The last three fields, given as account, token and user, reach the
    // export as user, account and token.
    EXPECT_EQ(fakeZelvordCallsOf("Connect")[0]["args"], Json::parse(R"([
                "{\"networkJson\":{\"networkId\":\"n1\",\"port\":9001},\"proxyConf\":[{\"targetHost\":null}],\"dnsConf\":[]}",
                "u1", "acc", "tok"])"));

    // This call does not answer true for success: the reply with code 200000001 gives true, and a
    // plain success with 200000000 gives false. The user id also moves ahead of the account id on
    // the way to the export.
    script("CanConnect", envelope("No userId for the connecting network", 200000001));
    EXPECT_EQ(await(binding->canConnectNetwork("{}", "acc", "u1")), true);
    EXPECT_EQ(fakeZelvordCallsOf("CanConnect")[0]["args"], Json::parse(R"(["{}","u1","acc"])"));
    script("CanConnect", envelope("success"));
    EXPECT_EQ(await(binding->canConnectNetwork("{}", "acc", "u1")), false);

    script("Disconnect", envelope("success"));
    EXPECT_EQ(await(binding->disconnectZelvord({"u1", 3})), "success");
    EXPECT_EQ(fakeZelvordCallsOf("Disconnect")[0]["args"], Json::parse(R"(["u1",3])"));

    script("SaveDevices", envelope("success"));
    auto saved = binding->doSaveDeviceZelvord("2", "1.4.0", "27", "u1", "acc", "tok");
    ASSERT_TRUE(spinUntil([&] { return saved.isFinished(); }));
    // The account id goes before the user id; the device fields are passed, as null.
    EXPECT_EQ(fakeZelvordCallsOf("SaveDevices")[0]["args"],
              Json::parse(R"(["2","1.4.0","27","acc","u1","tok",null,null,null,null,null])"));

    // This reply is the description itself, with no message, code or succeeded, so it must not be
    // put through the status check. The missing deviceOSInfo is accepted.
    script("GetSysInfo", R"({"deviceInfo":{"deviceId":"dev-1","deviceName":"box"}})");
    const auto info = await(binding->getDeviceInfoZelvord());
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->deviceInfo->deviceId, JText("dev-1"));

    // Calls with a size companion get the measured length plus the NUL (exactly, under the
    // sanitizers' allocator), not the default buffer.
    const std::map<std::string, std::string> replies = {
        {"ListConnected", envelope("success", 200000000, R"(,"data":[])")},
        {"RegisterMember", envelope("success", 200000000, R"(,"haveKeysCreated":true)")},
        {"GetNetworkQueryParams", envelope("success", 200000000, R"(,"data":{"userId":"u1"})")}};
    for (const auto &[name, reply] : replies) script(name.c_str(), reply);
    EXPECT_EQ(await(binding->getConnectedNetworkZelvord("u1")), replies.at("ListConnected"));
    EXPECT_EQ(await(binding->registerMemberZelvord(R"({"data":{}})", "u1", "tok")),
              replies.at("RegisterMember"));
    const auto params = await(binding->getNetworkQueryParams("u1"));
    ASSERT_TRUE(params && *params);
    EXPECT_EQ((**params)["data"]["userId"], "u1");
    // Each of these calls must ask its size companion once and then the export once. The
    // ListConnected reply is 65 characters long, for example, so its buffer must hold at least 66
    // bytes.
    for (const auto &[name, reply] : replies) {
        const auto measured = fakeZelvordCallsOf(name + "Size");
        const auto made = fakeZelvordCallsOf(name);
        ASSERT_EQ(measured.size(), 1u) << name;
        ASSERT_EQ(made.size(), 1u) << name;
        // The length only fits the reply if it was measured for the same request, so both calls
        // must get the same first argument.
        EXPECT_EQ(measured[0]["args"][0], made[0]["args"][0]) << name;
        EXPECT_GE(made[0]["outSize"].get<std::size_t>(), reply.size() + 1) << name;
        EXPECT_LT(made[0]["outSize"].get<std::size_t>(), 4096u) << name;
    }
    EXPECT_EQ(fakeZelvordCallsOf("ListConnected")[0]["args"], Json::parse(R"(["u1"])"));
    EXPECT_EQ(fakeZelvordCallsOf("RegisterMember")[0]["args"],
              Json::parse(R"(["{\"data\":{}}","u1","tok",null])"));
    EXPECT_TRUE(shown.isEmpty());
}

TEST_F(Binding, MessagesOtherThanSuccessAreShownAndTheCallAnswersWhatTheReplyHolds) {
    // Code and succeeded are the same in all four replies, so the message alone decides. The match
    // is exact: "Success" with a capital is shown, and so is an empty message.
    const std::vector<std::pair<std::string, bool>> messages = {
        {"success", false}, {"Success", true}, {"", true}, {"UserId required", true}};
    for (const auto &[message, isShown] : messages) {
        shown.clear();
        script("IsConnected", envelope(message, 200000000, R"(,"isConnected":false)"));
        EXPECT_EQ(await(binding->isConnectedZelvord({"", 3})), false) << message;
        // For the empty message the expected list holds one empty string, which is not the same as
        // an empty list.
        EXPECT_EQ(shown, isShown ? QStringList{QString::fromStdString(message)} : QStringList())
            << message;
    }

    shown.clear();
    // Disconnect answers the message itself and Connect the export's own number. The list is not
    // cleared between the three calls, so the check after them proves one message for each call,
    // in the order of the calls.
    script("Disconnect", envelope("No such instance"));
    EXPECT_EQ(await(binding->disconnectZelvord({"u1", 9})), "No such instance");
    script("Connect", envelope("Duplicate port"), 0, -1);
    EXPECT_EQ(await(binding->doConnectZelvord({"{}", "[]", "[]", "a", "t", "u"})), -1);
    script("SaveDevices", envelope("accountId is empty"));
    auto saved = binding->doSaveDeviceZelvord("2", "1", "1", "u1", "", "tok");
    ASSERT_TRUE(spinUntil([&] { return saved.isFinished(); }));
    EXPECT_EQ(shown, (QStringList{"No such instance", "Duplicate port", "accountId is empty"}));

    // The connect check and the two description calls are never shown.
    shown.clear();
    // The same message is shown when IsConnected replies with it, as checked above, so its absence
    // here comes from the call and not from the text.
    script("CanConnect", envelope("UserId required"));
    EXPECT_EQ(await(binding->canConnectNetwork("{}", "a", "")), false);
    EXPECT_TRUE(shown.isEmpty());
}

TEST_F(Binding, BrokenRepliesAnswerTheNeutralValueAndReachTheCloudLog) {
    LogCapture log;
    struct Case {
        const char *what;
        std::function<bool()> run;  // true when the neutral value came back
    };
    const std::vector<Case> cases = {
        {"no status object",
         [&] {
             script("IsConnected", "garbage");
             return await(binding->isConnectedZelvord({"u1", 1})) == false;
         }},
        {"isConnected missing",
         [&] {
             script("IsConnected", envelope("success"));
             return await(binding->isConnectedZelvord({"u1", 1})) == false;
         }},
        {"isConnected not a boolean",
         [&] {
             script("IsConnected", envelope("success", 200000000, R"(,"isConnected":"yes")"));
             return await(binding->isConnectedZelvord({"u1", 1})) == false;
         }},
        {"status without succeeded",
         [&] {
             // The message reads "success", but without succeeded the status is incomplete. The
             // answer must be "failed" and not the message.
             script("Disconnect", R"({"message":"success","code":200000000})");
             return await(binding->disconnectZelvord({"u1", 1})) == "failed";
         }},
        {"empty connect check",
         [&] {
             script("CanConnect", "");
             return await(binding->canConnectNetwork("{}", "a", "u")) == false;
         }},
        {"device information that is no object",
         [&] {
             script("GetSysInfo", "null");
             const auto info = await(binding->getDeviceInfoZelvord());
             // There are two layers: info itself must be there, as an answer came back, while the
             // value inside is empty, which is the neutral value. The text null is valid JSON and
             // is refused only for being no object.
             return info && !*info;
         }},
        {"query parameters that are no JSON",
         [&] {
             script("GetNetworkQueryParams", "{bad");
             const auto params = await(binding->getNetworkQueryParams("u1"));
             return params && !*params;
         }},
        {"reply that is no UTF-8",
         [&] {
             // The byte 0xff occurs in no valid UTF-8. The escape ends at the backslash after it;
             // a hexadecimal digit in that place would be read as part of it.
             script("ListConnected", "{\"message\":\"\xff\"}");
             return await(binding->getConnectedNetworkZelvord("u1")) == "";
         }},
        {"size companion below zero",
         [&] {
             // A negative length gives no buffer to allocate, so the export must not be called at
             // all, although a good reply is scripted for it.
             script("RegisterMemberSize", "", 0, -1);
             script("RegisterMember", envelope("success"));
             const bool neutral = await(binding->registerMemberZelvord("{}", "u1", "t")) == "";
             return neutral && fakeZelvordCallsOf("RegisterMember").empty();
         }},
        {"connect arguments that are no JSON",
         [&] {
             // The network text has to be parsed before it can be joined into the argument, so the
             // failure comes before the library is reached: the answer is -1, not the scripted 5.
             script("Connect", envelope("success"), 0, 5);
             const bool neutral =
                 await(binding->doConnectZelvord({"{not json", "[]", "[]", "a", "t", "u"})) == -1;
             return neutral && fakeZelvordCallsOf("Connect").empty();
         }},
    };
    for (const Case &c : cases) {
        // The neutral value alone proves little, since false is also an ordinary answer of
        // isConnectedZelvord. The log decides: each case must add exactly one line, counted from
        // here because the capture keeps the lines of earlier cases.
        const int before = log.lines().filter(QStringLiteral("[ZelvordImpl] OnError: ")).size();
        EXPECT_TRUE(c.run()) << c.what;
        EXPECT_EQ(log.lines().filter(QStringLiteral("[ZelvordImpl] OnError: ")).size(), before + 1)
            << c.what;
    }
    EXPECT_TRUE(shown.isEmpty());

    // An empty description and a description without parts are no failures.
    const int before = log.lines().filter(QStringLiteral("OnError")).size();
    // An empty text gives no description, while an empty object gives one equal to a default
    // DeviceInformation. Callers can tell the two apart, and neither is logged.
    script("GetSysInfo", "");
    const auto none = await(binding->getDeviceInfoZelvord());
    EXPECT_TRUE(none && !*none);
    script("GetSysInfo", "{}");
    const auto empty = await(binding->getDeviceInfoZelvord());
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ(**empty, DeviceInformation{});
    EXPECT_EQ(log.lines().filter(QStringLiteral("OnError")).size(), before);
}

TEST_F(Binding, ASlowCallTimesOutWhileTheUserInterfaceRunsAndFreesItsBuffersLater) {
    makeBinding(200ms);
    LogCapture log;
    // The call lasts far beyond the binding's 200 ms: its answer, -1, comes while the call is
    // still out, however slowly this machine runs.
    script("Connect", envelope("success"), 10000, 4);
    int ticks = 0;
    QTimer ticker;
    // The timer can fire only while this thread's event loop turns, so a tick proves that waiting
    // for the answer did not block the thread. The check asks for more than zero, not for the ten
    // that fit into 200 ms, as a slow machine may manage fewer.
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);

    EXPECT_EQ(await(binding->doConnectZelvord({"{}", "[]", "[]", "a", "t", "u"})), -1);
    EXPECT_EQ(FakeZelvordRunning(), 1) << "the answer waited for the call's end";
    EXPECT_GT(ticks, 0);  // the event loop ran while the call was out
    EXPECT_TRUE(log.anyContains(QStringLiteral("[ZelvordImpl] OnError: doConnectZelvord")));

    // The call goes on to its end with its buffers; then they are freed and its answer dropped.
    ASSERT_TRUE(spinUntil([] { return FakeZelvordRunning() == 1; }));
    EXPECT_EQ(ZelvorFFIImpl::workersRunning(), 1);
    // The library still has pointers to all five while the call is out. Freeing them at the
    // time-out would let it read and write released memory.
    EXPECT_EQ(ZelvorFFIImpl::buffersInUse(), 5);  // the four arguments and the result buffer
    ASSERT_TRUE(spinUntil([] { return ZelvorFFIImpl::workersRunning() == 0; }));
    EXPECT_EQ(ZelvorFFIImpl::buffersInUse(), 0);
    // Delivers whatever the ended worker has queued for this thread, so that a late answer would
    // have its effect before the check.
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown.isEmpty());
}

TEST_F(Binding, AMissingLibraryOrExportFailsTheCallOnly) {
    LogCapture log;
    struct Case {
        QString library;
        const char *logged;
    };
    for (const Case &c :
         {Case{QStringLiteral("/nonexistent/libzelvord.so"), "cannot open the daemon library"},
          Case{QStringLiteral(ZELVOR_FAKE_ZELVORD_PARTIAL), "export RegisterMember not found"}}) {
        AppSettings::set(QStringLiteral("daemon/libraryPath"), c.library);
        makeBinding(2s);
        EXPECT_EQ(await(binding->registerMemberZelvord("{}", "u1", "t")), "");
        EXPECT_TRUE(log.anyContains(QString::fromLatin1(c.logged))) << c.logged;
    }
    EXPECT_TRUE(fakeZelvordCalls().empty());

    // The next binding on the real path works.
    AppSettings::set(QStringLiteral("daemon/libraryPath"), QStringLiteral(ZELVOR_FAKE_ZELVORD));
    makeBinding(2s);
    script("Disconnect", envelope("success"));
    EXPECT_EQ(await(binding->disconnectZelvord({"u1", 1})), "success");
}

TEST_F(Binding, TokensNeverReachALogLine) {
    LogCapture log;
    script("Connect", envelope("Duplicate port"), 0, -1);
    await(binding->doConnectZelvord({"{}", "[]", "[]", "acc", "tok-SECRET-7", "u1"}));
    // The unfinished brace makes the parsing of the arguments fail, so this call logs by another
    // path than the one before it. The text of that error must not carry the token either.
    await(binding->doConnectZelvord({"{", "[]", "[]", "acc", "tok-SECRET-7", "u1"}));
    script("SaveDevices", envelope("failed"));
    auto saved = binding->doSaveDeviceZelvord("4", "1", "1", "u1", "acc", "tok-SECRET-7");
    ASSERT_TRUE(spinUntil([&] { return saved.isFinished(); }));
    await(binding->registerMemberZelvord("{}", "u1", "tok-SECRET-7"));
    // Without any log line, the check for the token would pass while proving nothing.
    EXPECT_FALSE(log.lines().isEmpty());
    EXPECT_FALSE(log.anyContains(QStringLiteral("tok-SECRET-7")));
}

// Qt 6.4 finishes a future in two steps (its state, then the continuation stored on it) and runs
// a continuation attached in between at once, then stores it and runs it again. So a call's
// future must be finished on the thread that attaches, whatever the call's thread does.
TEST_F(Binding, ACallThatEndsAtOnceFinishesItsFutureWhereTheContinuationIsAttached) {
    const auto mainThread = std::this_thread::get_id();
    // The seam may run on a worker while the main thread reads these values, hence the atomics.
    std::atomic<bool> stateSet{false};
    std::atomic<std::thread::id> finishedOn;
    QSemaphore attached;
    ZelvorFFIImpl::testSeams().betweenFinishSteps = [&] {
        // Stored before stateSet, so once the main thread sees the flag it also reads the right
        // thread id.
        finishedOn = std::this_thread::get_id();
        stateSet = true;
        // Another thread finishing waits here until the main thread has attached.
        if (finishedOn.load() != mainThread) attached.tryAcquire(1, 10000);
    };
    struct Case {
        const char *what;
        QString library;
    };
    for (const Case &c :
         {Case{"a missing library", QStringLiteral("/nonexistent/libzelvord.so")},
          Case{"an export that answers at once", QStringLiteral(ZELVOR_FAKE_ZELVORD)}}) {
        SCOPED_TRACE(c.what);
        stateSet = false;
        finishedOn = std::thread::id();
        script("IsConnected", envelope("success", 200000000, R"(,"isConnected":true)"));
        ZelvorFFIImpl ffi(c.library);
        // The call is made on ZelvorFFIImpl directly, so that the test itself chooses when the
        // continuation is attached.
        QFuture<NativeReply> call = ffi.isConnectedFFI({"u1", 1});
        // If the main thread finishes the future, both steps are over when this wait returns, and
        // the continuation attached below runs once. If a worker finished it, the seam would hold
        // it between the steps, the attachment would fall into the gap, and runs would reach 2.
        ASSERT_TRUE(spinUntil([&] { return stateSet.load(); }));
        int runs = 0;
        QObject guard;
        whenDone(call, &guard, [&runs](NativeReply) { ++runs; });
        attached.release();
        ASSERT_TRUE(spinUntil([] { return ZelvorFFIImpl::workersRunning() == 0; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(finishedOn.load(), mainThread);
        EXPECT_EQ(runs, 1);
    }
}

// The exit waits for the call threads by their count: a thread still destroying what its call
// held counts, and one stuck in the library ends the wait at its bound only.
TEST_F(Binding, ACallCountsUntilEverythingItHeldIsGone) {
    // The first semaphore tells the test that the worker has reached the destruction, and the
    // second keeps it there until the test has looked at the count.
    QSemaphore destroying, leave;
    ZelvorFFIImpl::testSeams().whileClosureGoes = [&] {
        destroying.release();
        leave.tryAcquire(1, 10000);
    };
    script("Disconnect", envelope("success"));
    EXPECT_EQ(await(binding->disconnectZelvord({"u1", 1})), "success");
    // The answer arrives before the worker has let go of what it held. Waiting for the seam here
    // makes sure the count is read during the destruction and not at some earlier moment.
    ASSERT_TRUE(destroying.tryAcquire(1, 10000));
    EXPECT_EQ(ZelvorFFIImpl::workersRunning(), 1);
    // With a bound of zero the wait only looks at the count and returns at once: one call is left,
    // so it answers false.
    EXPECT_FALSE(ZelvorFFIImpl::waitForCalls(0ms));
    leave.release();
    EXPECT_TRUE(ZelvorFFIImpl::waitForCalls(10s));
    ZelvorFFIImpl::testSeams().whileClosureGoes = nullptr;  // the next call goes as usual

    // A delay below zero holds the call until it is let go.
    script("Disconnect", envelope("success"), -1);
    auto stuck = binding->disconnectZelvord({"u1", 1});
    // Makes sure the call is inside the library, so that the wait below meets a stuck call and not
    // one that has yet to start.
    ASSERT_TRUE(spinUntil([] { return FakeZelvordRunning() == 1; }));
    EXPECT_FALSE(ZelvorFFIImpl::waitForCalls(50ms));
    // Running out of time does not end or forget the call: the library still runs it and its
    // worker still counts.
    EXPECT_EQ(FakeZelvordRunning(), 1);
    EXPECT_EQ(ZelvorFFIImpl::workersRunning(), 1);
    // Without this the call would never return, and both the wait below and the one in TearDown
    // would run out.
    FakeZelvordRelease();
    EXPECT_TRUE(ZelvorFFIImpl::waitForCalls(10s));
}
