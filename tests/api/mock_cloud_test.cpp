// The mock cloud's answers, called directly with the sample files beside the library in a
// temporary working directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "network_data.h"
#include "session.h"
#include "v1/http_worker_mocks.h"

namespace zelvor {
namespace {

// Each test hands request JSON to a worker's Response and checks the reply, either as raw JSON or
// after fromListNetworks has turned it into Network values. The fixture moves the whole process
// into a fresh directory before a test and back afterwards, so a test body can use relative paths
// and leave nothing behind. The working directory, the Session node id and
// MockLocalData::mock_json_ are process-wide, so tests that touch them must not run concurrently
// in one process. The last test needs no fixture and only compares the workers' URLs with a list
// of paths.
class MockCloud : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/zelvor-mock-cloud-XXXXXX";
        // A fatal failure here makes gtest skip the test body, so no test runs against the wrong
        // directory.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::copy(std::string(ZELVOR_SOURCE_DIR) + "/src/zelvordlib/zelvor-proto",
                              dir_ + "/zelvor-proto", std::filesystem::copy_options::recursive);
        // Saved before the move, because TearDown has no other way to find the starting directory.
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    // Leaves the directory before deleting it, so the process is never left standing in a removed
    // one, where relative paths would fail for later tests.
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
    std::filesystem::path old_;
};

// Reads the ids through fromListNetworks, so a list check also covers parsing. Reply order is
// kept, which means comparisons against a vector check order as well as content.
std::vector<std::string> NetworkIds(const json &reply) {
    std::vector<std::string> ids;
    for (const Network &network : fromListNetworks(reply)) ids.push_back(network.networkId);
    return ids;
}

TEST_F(MockCloud, SignInTable) {
    HttpWorkerLoginMock login;
    struct Case {
        json request;
        std::string message;
    };
    // The last two rows differ by one field: an access code alone still signs in, but with
    // smsAuthEnabled true and no SMS code in the request the answer becomes the MFA message.
    const Case cases[] = {
        {{{"email", "user1"}, {"password", "318"}}, "success"},
        {{{"email", "jex"}, {"password", "kiv582"}}, "success"},
        {{{"email", "user1"}, {"password", "999"}}, "[Server message]"},
        {{{"email", "nobody"}, {"password", "318"}}, "User not found"},
        {{{"email", "user1"}, {"password", "318"}, {"accessCode", "ac"}}, "success"},
        {{{"email", "user1"}, {"password", "318"}, {"accessCode", "ac"}, {"smsAuthEnabled", true}},
         "Unfulfilled MFA authentication"},
    };
    for (const Case &c : cases) {
        // Not const on purpose: on a mutable json, a missing key reads as null and fails the
        // comparison, while on a const one the lookup is undefined.
        json reply = login.Response(c.request);
        EXPECT_EQ(reply["message"], c.message) << c.request.dump();
    }
    json user1 = login.Response({{"email", "user1"}, {"password", "318"}});
    EXPECT_EQ(user1["data"]["userId"], "u001");
    EXPECT_EQ(user1["data"]["token"], "mock-token-u001");
    EXPECT_EQ(user1["data"]["accounts"][0]["accountId"], "accu001");
    EXPECT_EQ(user1["data"]["accounts"][1]["email"], "user2");
    // For a password sign-in the access code comes back inside data; the access-code worker tested
    // further down returns it at the top level.
    json coded = login.Response({{"email", "user1"}, {"password", "318"}, {"accessCode", "AC-1"}});
    EXPECT_EQ(coded["data"]["accessCode"], "AC-1");
    EXPECT_EQ(
        login.Response({{"email", "user4"}, {"password", "318"}})["data"]["accounts"][1]["email"],
        "user42");
    // The sample request's own user keeps the sample reply's data.
    json sample = login.Response({{"email", "sample@zelvor.test"}, {"password", "smp903"}});
    EXPECT_EQ(sample["data"]["userId"], "u000");
    EXPECT_EQ(login.Response({{"email", "10@networks"}, {"password", "318"}})["data"]["userId"],
              "u7010");
}

TEST_F(MockCloud, OverrideServesOneAnswer) {
    HttpWorkerLoginMock login;
    // The override is used up by one reply: the first call returns it, and the same request then
    // gets its usual answer.
    MockLocalData::mock_json_ = R"({"message": "overridden"})";
    EXPECT_EQ(login.Response({{"email", "user1"}, {"password", "318"}})["message"], "overridden");
    EXPECT_EQ(login.Response({{"email", "user1"}, {"password", "318"}})["message"], "success");
    // Text that does not parse is passed over, and the caller still gets the normal reply instead
    // of an exception.
    MockLocalData::mock_json_ = "{not json";
    EXPECT_EQ(login.Response({{"email", "user1"}, {"password", "318"}})["message"], "success");
}

TEST_F(MockCloud, AccessKeyCodeSignOutAndSwitch) {
    HttpWorkerLoginByAccessKeyIdDMock key;
    EXPECT_EQ(key.GetUrl(), "/accounts/users/login-by-access-key-id");
    EXPECT_EQ(key.Response({{"accessKeyId", "vortexNibs_plank4"}})["data"]["userId"], "u001");
    EXPECT_EQ(key.Response({{"accessKeyId", "other"}})["message"], "accessKeyId error");

    HttpWorkerLoginByAccessCodeMock code;
    json byCode = code.Response({{"accessCode", "AC"}, {"smsAuthCode", "570239"}});
    EXPECT_EQ(byCode["data"]["userId"], "u003");
    EXPECT_EQ(byCode["accessCode"], "AC");
    EXPECT_EQ(byCode["smsAuthCode"], "570239");
    // A code the request left out is echoed as an empty string, not as null.
    EXPECT_EQ(byCode["appAuthCode"], "");

    HttpWorkerLogoutMock logout;
    EXPECT_EQ(logout.Response({{"email", "user2"}})["message"], "success");
    EXPECT_EQ(logout.Response({{"email", "sample@zelvor.test"}})["message"], "success");
    EXPECT_EQ(logout.Response({{"email", "ghost"}})["message"], "User not found");

    HttpWorkerSwitchAccountMock switcher;
    json known = switcher.Response({{"email", "user1"}, {"switchToAccountId", "accu002"}});
    EXPECT_EQ(known["data"]["accountId"], "accu002");
    EXPECT_EQ(known["data"]["userId"], "u001");
    // Switching does not refuse an unknown user: the reply still succeeds and carries only the
    // requested account id. Comparing the whole object means any extra field, such as a userId,
    // would fail here.
    json unknown = switcher.Response({{"email", "ghost"}, {"switchToAccountId", "A9"}});
    EXPECT_EQ(unknown, json({{"data", {{"accountId", "A9"}}},
                             {"switchToAccountId", "A9"},
                             {"message", "success"},
                             {"succeeded", true},
                             {"code", 200000000}}));
}

TEST_F(MockCloud, NetworkLists) {
    HttpWorkerListMock list;
    struct Case {
        json request;
        std::vector<std::string> ids;
    };
    // Naming an account narrows the list: user1 has two networks, but only network2 under accu002.
    // The jex row shows that a known user without networks gets success and an empty list, unlike
    // the unknown user below.
    const Case cases[] = {
        {{{"email", "user1"}}, {"network1", "network2"}},
        {{{"email", "user1"}, {"accountId", "accu002"}}, {"network2"}},
        {{{"email", "user3"}}, {"network1"}},
        {{{"email", "user6"}}, {"network2"}},
        {{{"email", "user100"}}, {"network1", "network2"}},
        {{{"email", "jex"}}, {}},
    };
    for (const Case &c : cases) {
        json reply = list.Response(c.request);
        EXPECT_EQ(reply["message"], "success") << c.request.dump();
        EXPECT_EQ(NetworkIds(reply), c.ids) << c.request.dump();
    }
    json unknown = list.Response({{"email", "ghost"}, {"localNodeId", "N7"}});
    EXPECT_EQ(unknown["message"], "Error user");
    EXPECT_EQ(unknown["localNodeId"], "N7");
    json user3 = list.Response({{"email", "user3"}});
    EXPECT_EQ(user3["data"][0]["websocketConf"]["websocketNodes"].size(), 2u);
    EXPECT_EQ(user3["data"][0]["parameterConf"]["nodeParameterConf"]["nodeMaxRoutes"], 901);
    // Passing true to MakeResponse adds two forward entries to the second network. The count is
    // compared with the ordinary reply, so the check does not depend on how many entries the
    // sample holds.
    EXPECT_EQ(
        fromListNetworks(list.MakeResponse("user1", true, json::object()))[1].forwardConf.size(),
        fromListNetworks(list.Response({{"email", "user1"}}))[1].forwardConf.size() + 2);
    EXPECT_EQ(NetworkIds(list.Response({{"email", "10@networks"}})).size(), 10u);
}

TEST_F(MockCloud, ProxyBlockByLocalNodeId) {
    HttpWorkerListMock list;
    // The node id outlives this test, so it is put back straight after the call and before the
    // first ASSERT, which would return early and leave later list requests with the proxy-style
    // reply.
    const std::string saved = Session::GetLocalNodeId();
    Session::SetLocalNodeId("GetTunnelJsonJustDns");
    json reply = list.Response({{"email", "user1"}});
    Session::SetLocalNodeId(saved);
    // Here data is an object with named blocks, not the usual array of networks. The check is
    // fatal because looking up a string key in an array throws.
    ASSERT_TRUE(reply["data"].is_object());
    EXPECT_EQ(reply["data"]["networkConf"].size(), 2u);
    EXPECT_TRUE(reply["data"]["proxyConf"].empty());
    EXPECT_EQ(reply["data"]["dnsConf"][0]["dnsHost"][0]["type"], 2);
}

TEST_F(MockCloud, MemberRegistration) {
    HttpWorkerRegisterMemberMock register_;
    // The two entries carry different key fields on purpose, so the reply shows both how keys are
    // paired with rows and what a missing field becomes.
    json keys = json::array({{{"channelPublicKey", "c1"}, {"ckcPublicKey", "k1"}},
                             {{"channelPublicKey", "c2"}, {"pqcSignPublicKey", "p2"}}});
    json reply = register_.Response(
        {{"userId", "90000055"}, {"nodeId", "N1"}, {"deviceId", "D1"}, {"keys", keys}});
    ASSERT_EQ(reply["message"], "success");
    ASSERT_EQ(reply["data"].size(), 2u);
    EXPECT_EQ(reply["data"][0]["userId"], "u00100");
    EXPECT_EQ(reply["data"][1]["nodeId"], "7010");
    // Keys go to rows by position: c1 to the first, p2 to the second. The second entry has no
    // ckcPublicKey, so that field is returned empty.
    EXPECT_EQ(reply["data"][0]["channelPublicKey"], "c1");
    EXPECT_EQ(reply["data"][1]["pqcSignPublicKey"], "p2");
    EXPECT_EQ(reply["data"][1]["ckcPublicKey"], "");
    // The request's nodeId returns as localNodeId, while the nodeId within a row is the row's own,
    // as 7010 above shows.
    EXPECT_EQ(reply["localNodeId"], "N1");
    EXPECT_EQ(reply["deviceId"], "D1");
    // Surplus keys are tolerated: two keys for a one-entry user give one row.
    EXPECT_EQ(register_.Response({{"userId", "u00101"}, {"keys", keys}})["data"].size(), 1u);
    EXPECT_EQ(register_.Response({{"userId", "zz"}, {"keys", keys}})["message"],
              "Error from server");
    // A two-entry row with one key is refused rather than answered with keys made up.
    EXPECT_EQ(
        register_.Response({{"userId", "u8899"}, {"keys", json::array({keys[0]})}})["message"],
        "Error from server");
}

TEST_F(MockCloud, ConfigurationPull) {
    HttpWorkerHotUpdateMock pull;
    // The first flag picks the user and the later ones alter that user's configuration.
    auto ask = [&pull](std::vector<std::string> flags) {
        return pull.Response({{"exParams", flags}});
    };
    // Without exParams the pull answers with the plain OK reply and no user is needed.
    EXPECT_EQ(pull.Response(json::object()), InitResponseOK());
    // Disconnecting drops the network from the list, whereas the remove flags below keep it and
    // report the removal through nodeStatus.
    EXPECT_EQ(NetworkIds(ask({"u001", "disconnectNetwork2"})),
              std::vector<std::string>{"network1"});

    // The unmodified configuration, kept as the baseline for the forward count further down.
    std::vector<Network> plain = fromListNetworks(ask({"u001"}));
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_FALSE(plain[0].confUpdate.updateIndexConf);
    EXPECT_EQ(plain[1].forwardConf.back().port, 9038);

    std::vector<Network> user100 = fromListNetworks(ask({"u00100", "removeNetwork1"}));
    ASSERT_EQ(user100.size(), 2u);
    EXPECT_EQ(user100[0].confUpdate.nodeStatus, 1);

    // Several flags apply in one pull, each to its own network: the index and IP filter changes
    // show on the first, the forward removal and status 4 on the second.
    std::vector<Network> changed =
        fromListNetworks(ask({"u001", "addIndexNetwork1", "removeForwardNetwork2",
                              "updateIpFilterConf", "removeNetwork2"}));
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_TRUE(changed[0].confUpdate.updateIndexConf);
    EXPECT_EQ(changed[0].indexConf.back().nodeId, "60001");
    EXPECT_EQ(changed[0].indexConfVersion, "IpFilter001");
    EXPECT_TRUE(changed[0].confUpdate.updateIpFilterConf);
    EXPECT_EQ(changed[1].forwardConf.size(), plain[1].forwardConf.size() - 1);
    EXPECT_EQ(changed[1].confUpdate.nodeStatus, 4);

    json mds = ask({"u001", "updateMds"});
    EXPECT_EQ(mds["data"][0]["mdsConf"]["cacheConf"].back()["port"], 16379);
    // Searches the whole serialized reply, so the string is caught wherever it might appear, not
    // just in cacheConf.
    EXPECT_EQ(mds.dump().find("mds-sample-5521"), std::string::npos);

    json returned = ask({"u001", "returnRequest"});
    EXPECT_EQ(returned["request"]["exParams"][1], "returnRequest");

    // This flag switches data to the object form, so networks are read from networkConf and not
    // through NetworkIds.
    json hot = ask({"u001", "newNetworkConfHotUpdateProxy"});
    EXPECT_EQ(hot["message"], "success");
    EXPECT_EQ(hot["data"]["proxyConf"][0]["proxyHost"][0]["ipv4"], "10.0.82.69");
    EXPECT_EQ(hot["data"]["networkConf"].size(), 2u);
    EXPECT_EQ(hot["data"]["networkConf"][0]["proxyConfVersion"], "proxyConfVersion001");
}

// The check runs one way: a listed path without a worker fails, while a worker with an unlisted
// path passes. A new cloud path must be added to the list to be covered.
TEST(MockWorkers, EveryCloudPathHasItsMock) {
    std::vector<std::string> paths;
    for (const WorkerPtr &worker : MakeMockWorkers()) paths.push_back(worker->GetUrl());
    for (const char *path :
         {"/accounts/users/login", "/accounts/accountId/users/userId/logout",
          "/accounts/accountId/users/userId/network-conf", "/users/userId/network-members",
          "/accounts/accountId/users/userId/network-conf/pull", "/devices",
          "/accounts/accountId/users/userId/switch-account",
          "/accounts/users/login-by-access-key-id", "/accounts/users/login-by-access-code",
          "/sms-verification-codes/send", "/email-verification-codes/send",
          "/sms-verification-codes/check", "/email-verification-codes/check",
          "/app-verification-codes/check", "/accounts/accountId/networks/networkId/node-maps"}) {
        // Non-fatal, so one run names every missing path.
        EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
    }
}

}  // namespace
}  // namespace zelvor
