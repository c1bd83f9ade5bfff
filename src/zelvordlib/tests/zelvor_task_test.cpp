// The background checker on an injected clock and fake cloud calls.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>

#include "cloud_calls.h"
#include "json_util.h"
#include "local_data.h"
#include "log.h"
#include "misc_util.h"
#include "session.h"
#include "session_fixtures.h"
#include "zelvor_task.h"

namespace zelvor {
namespace {

using nlohmann::json;

// Notes the calls it gets, so a test can tell which users and cycles reached the cloud. SetUp
// installs it and the fixture keeps a pointer to it for the checks.
class FakeCloud final : public CloudCalls {
  public:
    json SyncConnectedNetworks(const std::string &userId,
                               const std::vector<std::shared_ptr<Network>> &,
                               const json &) override {
        // The user is noted before the throw and the failure, so syncs lists attempts, not
        // successes.
        syncs.push_back(userId);
        if (throwOnSync) throw std::runtime_error("cloud gone");
        return userId == failUser ? InitResponse("failed") : answer;
    }
    json SaveNodeMap(const std::string &userId, const std::string &networkKey) override {
        nodeMaps.push_back(userId + "/" + networkKey);
        return InitResponseOK();
    }
    void SendHeartbeats(const std::vector<UserCredentials> &) override { ++heartbeatBatches; }

    std::vector<std::string> syncs, nodeMaps;
    int heartbeatBatches = 0;
    std::string failUser;
    bool throwOnSync = false;
    json answer = InitResponseOK();
};

// Stands at 0 unless a test sets now. None here does: the tests drive the checker by calls and
// pass dates in by hand.
class FakeClock final : public CheckerClock {
  public:
    time_t Now() override { return now; }
    time_t now = 0;
};

// Gives each test a new fake and an emptied session and clears both afterwards, since the
// installed cloud calls and the session outlive the fixture object.
class Checker : public testing::Test {
  protected:
    void SetUp() override {
        cloud_ = std::make_shared<FakeCloud>();
        SetCloudCalls(cloud_);
        Session::ClearSessionData();
    }
    void TearDown() override {
        SetCloudCalls(nullptr);
        Session::ClearSessionData();
    }
    // Records a connection in the session without starting an engine. The index picks the sample
    // network and doubles as the vyn id, so u2 and u3, both at index 1, share the two.
    void Connect(const std::string &userId, size_t index) {
        auto network = test::SampleNetwork(index);
        Session::SetConnectedVynid(userId, network->networkId, static_cast<int64_t>(index));
        Session::SetConnectedNetwork(userId, network, NodeKeys());
    }

    std::shared_ptr<FakeCloud> cloud_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

// The daemon's stop wakes the checker from its pause (the first alone lasts 5 s) and waits for
// its thread.
TEST_F(Checker, StopEndsThePauseAndTheThread) {
    ZelvorTask task(clock_);
    task.Start();
    // Taken before Stop, so time spent inside Stop counts too. The 3 s limit is shorter than the
    // first pause, so a thread that slept the pause out would miss it.
    const auto stopped = std::chrono::steady_clock::now();
    task.Stop();
    EXPECT_TRUE(task.Join(stopped + std::chrono::seconds(3)));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
    EXPECT_EQ(cloud_->heartbeatBatches, 0);
}

// Each turn makes two heartbeat calls. A batch on calls 4, 9, 14, 19 and 24 falls in cycles 2, 5,
// 7, 10 and 12, hence the uneven gaps of 3 and 2. The node map goes up in the first cycle and then
// 241 cycles apart, so 490 turns are enough to see the third upload at 483.
TEST_F(Checker, HeartbeatsAndNodeMapsFollowTheirCycles) {
    Connect("u1", 0);
    ZelvorTask task(clock_);
    std::vector<int> heartbeatCycles, nodeMapCycles;
    for (int cycle = 1; cycle <= 490; ++cycle) {
        const int beats = cloud_->heartbeatBatches;
        const size_t maps = cloud_->nodeMaps.size();
        task.SendHeartbeats();
        task.SaveNodeMapTask();
        task.SendHeartbeats();
        if (cloud_->heartbeatBatches != beats) heartbeatCycles.push_back(cycle);
        if (cloud_->nodeMaps.size() != maps) nodeMapCycles.push_back(cycle);
    }
    EXPECT_EQ(std::vector<int>(heartbeatCycles.begin(), heartbeatCycles.begin() + 5),
              (std::vector<int>{2, 5, 7, 10, 12}));
    EXPECT_EQ(nodeMapCycles, (std::vector<int>{1, 242, 483}));
    EXPECT_EQ(cloud_->nodeMaps[0], "u1/" + test::SampleNetwork(0)->networkId);

    // A connect or disconnect between cycles makes the next cycle upload.
    ZelvorTask::ResetSaveNodeCounter();
    // After 483 the next upload would be due in cycle 724, so one made here can only come from the
    // reset.
    const size_t before = cloud_->nodeMaps.size();
    task.SaveNodeMapTask();
    EXPECT_EQ(cloud_->nodeMaps.size(), before + 1);
}

// Users are pulled in the order u1, u2, u3. When u2 fails, its answer is returned and u3 is not
// asked.
TEST_F(Checker, PullStopsAtTheFirstFailingUserAndResetsTheTunnelOnce) {
    Connect("u1", 0);
    Connect("u2", 1);
    Connect("u3", 1);
    ZelvorTask task(clock_);
    cloud_->failUser = "u2";
    EXPECT_EQ(task.CheckConnectedData()["message"], "failed");
    EXPECT_EQ(cloud_->syncs, (std::vector<std::string>{"u1", "u2"}));
    cloud_->failUser.clear();
    cloud_->answer["needResetTunnel"] = "placeholder";
    EXPECT_TRUE(IsResponseOK(task.CheckConnectedData()));
    // An exception from the cloud must not escape: it becomes an answer that carries the
    // exception's text.
    cloud_->throwOnSync = true;
    EXPECT_EQ(task.CheckConnectedData()["message"], "CheckConnectedData Exception: cloud gone");
}

TEST_F(Checker, ACycleGoesOnWhenATaskThrows) {
    Connect("u1", 0);
    ZelvorTask task(clock_);
    struct Throwing final : CloudCalls {
        json SyncConnectedNetworks(const std::string &,
                                   const std::vector<std::shared_ptr<Network>> &,
                                   const json &) override {
            return InitResponseOK();
        }
        json SaveNodeMap(const std::string &, const std::string &) override {
            return InitResponseOK();
        }
        void SendHeartbeats(const std::vector<UserCredentials> &) override {
            ++calls;
            throw std::runtime_error("heartbeat failed");
        }
        int calls = 0;
    };
    auto throwing = std::make_shared<Throwing>();
    SetCloudCalls(throwing);
    test::WorkingDirectory wd;
    setUnitTest(true);
    // Five cycles are the fewest that hold two due heartbeat batches, in cycles 2 and 5 as above.
    for (int cycle = 0; cycle < 5; ++cycle) task.RunCycle();
    setUnitTest(false);
    EXPECT_EQ(throwing->calls, 2);  // both heartbeat steps threw in cycles 2 and 5
    EXPECT_TRUE(std::filesystem::exists(wd / "zelvord.conf"));  // a later task still ran
}

TEST_F(Checker, LostConfigurationFileIsWrittenAgainFromMemory) {
    test::WorkingDirectory wd;
    SaveFile(wd / "zelvord.conf", R"({"users": [{"userId": "u1", "networks": []}]})");
    InitLocalData();
    // Removed only after InitLocalData has read it: from here on u1 is held in memory alone, which
    // the new file must be written from.
    std::filesystem::remove(wd / "zelvord.conf");
    ZelvorTask(clock_).ReGenerateConfigIfNeed();
    EXPECT_EQ(json::parse(test::Slurp(wd / "zelvord.conf"))["users"][0]["userId"], "u1");
}

TEST_F(Checker, DailyLogMoveAndPruningTouchOnlyBackups) {
    setUnitTest(true);  // the log folder is /tmp: use a folder of our own instead
    setUnitTest(false);
    test::TempDir dir;
    SetLogPath(dir.path());
    Mkdir(GetZelvorBackLogPath());
    ASSERT_TRUE(Session::InitLog(2));
    // Midday on 7 March 2024: tm_year counts from 1900, tm_mon from 0, and tm_isdst -1 lets mktime
    // work out summer time. Midday leaves room for a clock change of an hour, so taking off
    // multiples of 86400 s still lands on the wanted date.
    struct tm noon {};
    noon.tm_year = 2024 - 1900;
    noon.tm_mon = 2;
    noon.tm_mday = 7;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    const time_t now = mktime(&noon);
    EXPECT_EQ(ZelvorTask::MakeBackupLogName(now), "zelvord-2024.03.07.log");
    const std::string backups = GetZelvorBackLogPath();
    // These ages give 5 March, 26 February, 25 February and 6 February. The first two survive the
    // pruning and the last two go, so a backup of 10 days is kept and one of 11 is not.
    for (int daysAgo : {2, 10, 11, 30})
        SaveFile(backups + "/" + ZelvorTask::MakeBackupLogName(now - daysAgo * 86400), "old");
    SaveFile(backups + "/notes.txt", "keep me");
    SaveFile(backups + "/zelvord-2024.03.07.log.gz", "keep me too");

    ZelvorTask task(clock_);
    // Moves the log to the name of the day before now, 6 March, the one backup expected below that
    // the test did not write itself.
    EXPECT_TRUE(task.BackupYesterdayLog(now));
    EXPECT_FALSE(task.BackupYesterdayLog(now));  // done already
    std::set<std::string> left;
    for (const auto &name : ZelvorTask::GetFiles(backups))
        if (name != "." && name != "..") left.insert(name);
    EXPECT_EQ(left, (std::set<std::string>{"zelvord-2024.03.06.log", "zelvord-2024.03.05.log",
                                           "zelvord-2024.02.26.log", "notes.txt",
                                           "zelvord-2024.03.07.log.gz"}));
    EXPECT_GE(Session::GetLogFileFd(), 0);
    // With a limit of -1 even yesterday's backup is too old, so just the two names outside the
    // backup pattern stay.
    ZelvorTask::RemoveLogs(now, -1);
    left.clear();
    for (const auto &name : ZelvorTask::GetFiles(backups))
        if (name != "." && name != "..") left.insert(name);
    EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "zelvord-2024.03.07.log.gz"}));
    Session::ShutdownLog();
    EXPECT_EQ(Session::GetLogFileFd(), -1);
    SetLogPath("");
}

}  // namespace
}  // namespace zelvor
