// The key store: creation, loading, saving, key making and the registration answer, and a save
// that is killed at random moments never leaves a broken file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "local_data.h"
#include "log.h"
#include "misc_util.h"
#include "session_fixtures.h"

namespace zelvor {
namespace {

using nlohmann::json;
using test::Slurp;

// Gives the permission bits alone, without the file type. The struct starts zeroed, so a path that
// cannot be read gives 0, which no test here expects.
mode_t ModeOf(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// A first start writes the file at once, with mode 0600 because private keys will go into it. Log
// options are not written, yet the record returned carries their defaults, where -1 stands for a
// level that was not set.
TEST(LocalDataFile, MissingFileIsCreatedPrivateWithUsersOnly) {
    test::TempDir dir;
    std::map<std::string, NodeKeys> keys;
    const LocalDataAll record = LocalDataFile::Init(dir / "zelvord.conf", keys);
    EXPECT_EQ(Slurp(dir / "zelvord.conf"), "{\n  \"users\": []\n}\n");
    EXPECT_EQ(ModeOf(dir / "zelvord.conf"), 0600u);
    EXPECT_TRUE(record.users.empty());
    EXPECT_EQ(record.networkLogOptions.logUDPType, "DataFromConf");
    EXPECT_EQ(record.networkLogOptions.consoleLogLevel, -1);
}

// The file may hold the only copy of the private keys, so content that cannot be read or has the
// wrong shape must end in an error and stay as it is, not be replaced by an empty store.
TEST(LocalDataFile, FileThatCannotBeUsedIsNeverOverwritten) {
    test::TempDir dir;
    const std::string path = dir / "zelvord.conf";
    struct Case {
        const char *name;
        std::string content;
    };
    for (const Case &c :
         {Case{"not json", "{\"users\": [ {\"userId\": \"u1\""},
          Case{"users not a list", "{\"users\": \"u1\"}"},
          Case{"networks not a list", "{\"users\": [{\"userId\": \"u\", \"networks\": 7}]}"}}) {
        SaveFile(path, c.content);
        std::map<std::string, NodeKeys> keys;
        EXPECT_THROW(LocalDataFile::Init(path, keys), LocalDataError) << c.name;
        // SaveFile ends the content with a line feed, hence the one added here.
        EXPECT_EQ(Slurp(path), c.content + "\n") << c.name;
    }
    // A folder in its place cannot be read either; it stays.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    std::map<std::string, NodeKeys> keys;
    EXPECT_THROW(LocalDataFile::Init(path, keys), LocalDataError);
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

// The file lists network n1 twice and gives only some of the options, to show which entry wins and
// which options are written back.
TEST(LocalDataFile, SaveKeepsNetworkLogOptionsAndOnlyGivenDaemonOptions) {
    test::WorkingDirectory wd;
    SaveFile(wd / "zelvord.conf", R"({"users": [{"userId": "u1", "networks": [
        {"networkId": "n1", "channelPublicKey": "p-old", "channelPrivateKey": "s-old"},
        {"networkId": "n1", "channelPublicKey": "p-new", "channelPrivateKey": "s-new"}]}],
        "zelvordLogOptions": {"keepLogDays": 3},
        "networkLogOptions": {"consoleLogLevel": 7, "fileLogLevel": 0}})");
    auto store = InitLocalData();
    EXPECT_EQ(store->GetNetworkLogOptions().consoleLogLevel, 7);
    EXPECT_EQ(store->GetNetworkLogOptions().nodeLogLevel, -1);
    EXPECT_EQ(store->GetNetworkLogOptions().logUDPType, "DataFromConf");
    // The later entry for the same user and network wins in the key map. A network that is not in
    // the file gives empty keys, not an error.
    EXPECT_EQ(store->GetNodeKeys("u1", "n1").channelPublicKey, "p-new");
    EXPECT_EQ(store->GetNodeKeys("u1", "n2").channelPublicKey, "");

    store->SaveData();
    const json saved = json::parse(Slurp(wd / "zelvord.conf"));
    // Only the option that was given is saved. Filling in the others would fix today's defaults in
    // the user's file.
    EXPECT_EQ(saved["zelvordLogOptions"], json({{"keepLogDays", 3}}));
    EXPECT_EQ(saved["networkLogOptions"]["consoleLogLevel"], 7);
    EXPECT_EQ(ModeOf(wd / "zelvord.conf"), 0600u);
    // Reading the saved file again must give the same level, so the option survives a whole round
    // of load, save and load.
    store->Init();
    EXPECT_EQ(store->GetNetworkLogOptions().consoleLogLevel, 7);
}

// Network n1 has just a public key in the file, and that is enough for it to count as having keys.
// Sets are made for n2 and n3 only, in the order asked.
TEST(LocalData, MakeLocalKeysMakesOnlyMissingKeysAndPausesPerSet) {
    test::WorkingDirectory wd;
    test::FakeEngine engine;
    SaveFile(
        wd / "zelvord.conf",
        R"({"users": [{"userId": "u1", "networks": [{"networkId": "n1", "channelPublicKey": "have"}]}]})");
    auto store = InitLocalData();
    // The steady clock is used because a change of the system time must not alter the measured
    // span.
    const auto began = std::chrono::steady_clock::now();
    const auto made = store->MakeLocalKeys("u1", {"n1", "n2", "n3"});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].networkId, "n2");
    EXPECT_EQ(made[1].networkId, "n3");
    EXPECT_EQ(made[0].channelPrivateKey.size(), 128u);
    EXPECT_EQ(made[0].pqcSignPublicKey.size(), 2624u);
    // Two sets were made, so their pauses add up to at least 400 ms, or 200 ms for each set.
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_EQ(store->GetUser("u1").networks.size(), 3u);
    // Not in the key map before a save and a load.
    EXPECT_EQ(store->GetNodeKeys("u1", "n2").channelPublicKey, "");
    // With nothing missing the result is empty, so the caller sees only new sets and not the keys
    // already stored.
    EXPECT_TRUE(store->MakeLocalKeys("u1", {"n1"}).empty());

    // A failing key maker is an error and changes nothing.
    for (int maker : {1, 2, 3}) {
        // Each of the three key makers fails in turn. The user u2 must stay without networks even
        // when an earlier maker has succeeded, so half a set is never stored.
        test::FakeEngine::failKeyMaker = maker;
        EXPECT_THROW(store->MakeLocalKeys("u2", {"m1"}), std::runtime_error) << maker;
        EXPECT_TRUE(store->GetUser("u2").networks.empty()) << maker;
    }
}

// Checks the lengths against the real engine, since the other tests see only what the fake one
// returns. They count the characters of the stored text.
TEST(LocalData, RealEngineMakesKeysOfTheStoredLengths) {
    SetEngineCalls(RealEngineCalls());
    const NodeKeys keys = LocalData::MakeKeys("u", "n");
    EXPECT_EQ(keys.channelPrivateKey.size(), 128u);
    EXPECT_EQ(keys.channelPublicKey.size(), 64u);
    EXPECT_EQ(keys.ckcPrivateKey.size(), 64u);
    EXPECT_EQ(keys.ckcPublicKey.size(), 64u);
    EXPECT_EQ(keys.pqcSignPublicKey.size(), 2624u);
    EXPECT_EQ(keys.pqcSignPrivateKey.size(), 5120u);
    // MakeKeys leaves the network id empty; MakeLocalKeys returns its sets with the id filled in.
    EXPECT_EQ(keys.networkId, "");
}

TEST(LocalData, FillNetworkDetailTakesCloudIdsAndKeepsPrivateKeys) {
    test::WorkingDirectory wd;
    SaveFile(wd / "zelvord.conf", R"({"users": [{"userId": "u1", "networks": [
        {"networkId": "n1", "channelPublicKey": "pub1", "channelPrivateKey": "priv1",
         "ckcPublicKey": "ckc1", "ckcPrivateKey": "ckcpriv1", "pqcSignPrivateKey": "pqcpriv1"}]}]})");
    auto store = InitLocalData();
    // An answer whose message is not "success" is ignored as a whole, even though its data would
    // match the stored key.
    store->FillNetworkDetail(
        {{"message", "failure"},
         {"data", {{{"userId", "u1"}, {"channelPublicKey", "pub1"}, {"nodeId", "9"}}}}});
    EXPECT_EQ(store->GetUser("u1").networks[0].nodeId, "");
    // An entry is matched by its channel public key as well as its user. The first one has the
    // right user but another key, so its node id 8 must not reach the network; the second matches
    // and brings 9.
    store->FillNetworkDetail({{"message", "success"},
                              {"data",
                               {{{"userId", "u1"}, {"channelPublicKey", "other"}, {"nodeId", "8"}},
                                {{"userId", "u1"},
                                 {"channelPublicKey", "pub1"},
                                 {"networkId", "n1"},
                                 {"nodeId", "9"},
                                 {"memberId", "m"}}}}});
    const LocalDataNetwork n = store->GetUser("u1").networks[0];
    EXPECT_EQ(n.nodeId, "9");
    EXPECT_EQ(n.memberId, "m");
    // The answer replaces the stored public details, so a field it lacks becomes empty. The
    // private keys are carried over from the old entry, as the answer does not contain them and
    // they would otherwise be lost.
    EXPECT_EQ(n.ckcPublicKey, "");
    EXPECT_EQ(n.channelPrivateKey, "priv1");
    EXPECT_EQ(n.ckcPrivateKey, "ckcpriv1");
    EXPECT_EQ(n.pqcSignPrivateKey, "pqcpriv1");
}

// A save killed half way leaves its temporary file, which holds private keys; the next start
// removes exactly those files of the working directory and nothing that merely looks alike.
TEST(LocalDataFile, StartRemovesTheLeftoversOfKilledSavesOnly) {
    test::WorkingDirectory wd;
    test::TempDir outside;
    SaveFile(outside / "target", "kept");
    std::filesystem::create_directory(wd / "sub");
    // A folder and a symbolic link have names that fit the pattern exactly, so only their type can
    // save them from removal.
    std::filesystem::create_directory(wd / "zelvord.conf.Dir0ab");
    std::filesystem::create_symlink(outside / "target", wd / "zelvord.conf.L1nkAb");
    // Each name misses the pattern in one way: a suffix of five or seven characters, a hyphen in
    // it, no dot before it, another base name, or a place in a subfolder. A leftover has exactly
    // six letters or digits after the dot.
    const std::vector<std::string> kept = {"zelvord.conf.k3Y9a",  "zelvord.conf.k3Y9aZZ",
                                           "zelvord.conf.bak-01", "zelvord.confXk3Y9aZ",
                                           "client.key.k3Y9aZ",   "sub/zelvord.conf.k3Y9aZ"};
    for (const auto &name : kept) SaveFile(wd / name, "x");
    for (const char *name : {"zelvord.conf.k3Y9aZ", "zelvord.conf.000000"})
        ASSERT_EQ(WriteFileAtomically(wd / name, "{\"secret\": 1}", 0600, false), "");

    // The cleanup runs as part of the normal start, which then also creates the key file, as there
    // is none yet.
    InitLocalData();
    EXPECT_FALSE(std::filesystem::exists(wd / "zelvord.conf.k3Y9aZ"));
    EXPECT_FALSE(std::filesystem::exists(wd / "zelvord.conf.000000"));
    for (const auto &name : kept) EXPECT_TRUE(std::filesystem::exists(wd / name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(wd / "zelvord.conf.Dir0ab"));
    EXPECT_TRUE(std::filesystem::is_symlink(wd / "zelvord.conf.L1nkAb"));
    // Neither the link nor the file it points to outside the working directory may be touched.
    EXPECT_EQ(Slurp(outside / "target"), "kept\n");
    EXPECT_TRUE(std::filesystem::exists(wd / "zelvord.conf"));
}

// A child saves two alternating versions in a loop and is killed at random moments; the file
// is always one complete version.
TEST(LocalDataFile, SaveKilledAtRandomMomentsLeavesAWholeVersion) {
    test::TempDir dir;
    const std::string path = dir / "zelvord.conf";
    // The versions differ in the user id and in each long key, so a file mixed from both equals
    // neither.
    json versions[2];
    for (int v = 0; v < 2; ++v) {
        LocalDataAll record;
        LocalDataUser user;
        user.userId = "user" + std::to_string(v);
        for (int n = 0; n < 20; ++n) {
            LocalDataNetwork network;
            network.networkId = std::to_string(n);
            // Twenty keys of 5120 characters make each version over 100000 bytes long, which gives
            // a kill more time to land in the middle of a write.
            network.pqcSignPrivateKey = std::string(5120, static_cast<char>('a' + v));
            user.networks.push_back(network);
        }
        record.users.push_back(user);
        versions[v] = record;
    }
    // A whole version has to be in place before the first fork, because a child may be killed
    // before it finishes its first save.
    ASSERT_EQ(LocalDataFile::SaveData(path, versions[0]), "");
    std::mt19937 random(20261217);
    constexpr int kKills = 220;
    int killedWhileRunning = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child never leaves this loop, so it cannot go on into the rest of the test; only the
        // signal ends it.
        if (child == 0) {
            for (int i = 0;; ++i) LocalDataFile::SaveData(path, versions[i % 2]);
        }
        // The wait is between 0.2 and 4 milliseconds, so kills fall at different stages of a save.
        usleep(std::uniform_int_distribution<useconds_t>(200, 4000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting here also makes sure that the child is gone before the file is read, so that
        // nothing is still writing to it.
        waitpid(child, &status, 0);
        if (WIFSIGNALED(status)) ++killedWhileRunning;
        const std::string text = Slurp(path);
        // Parsing without exceptions gives a discarded value for broken text, so the failure
        // message can name the kill that caused it.
        const json read = json::parse(text, nullptr, false);
        ASSERT_FALSE(read.is_discarded()) << "kill " << kill << " left a broken file";
        ASSERT_TRUE(read == versions[0] || read == versions[1]) << "kill " << kill;
        // The mode is checked after each kill, since a replaced file must not be open to others
        // even for a moment.
        ASSERT_EQ(ModeOf(path), 0600u);
    }
    // Had a child ended by itself, its round would have tested nothing, so all 220 must have died
    // by a signal.
    EXPECT_EQ(killedWhileRunning, kKills);
}

}  // namespace
}  // namespace zelvor
