// The proxy companion's configuration files and the session's client proxy.
#include <gtest/gtest.h>

#include <filesystem>

#include "session.h"
#include "session_fixtures.h"
#include "zelvor_proxy.h"

namespace zelvor {
namespace {

NetworkNode Peer(const std::string &ipv4, std::vector<std::string> domains) {
    NetworkNode node;
    node.ipv4 = ipv4;
    node.httpProxyPort = 8080;
    node.socksProxyPort = 1080;
    node.proxyDomains = std::move(domains);
    return node;
}

TEST(ZelvorProxy, ServerFormAllowsOnlyTheNetworksMembers) {
    test::WorkingDirectory wd;
    // The ports come in the order HTTP, then SOCKS: 8080 ends up on the proxy line and 1080 on the
    // socks line.
    ZelvorProxy proxy("n1", 8080, 1080, std::vector<std::string>{"10.21.0.3", "10.21.0.4"});
    proxy.Start();
    const std::string path = proxy.GetConfigFilePath();
    const std::string name = std::filesystem::path(path).filename();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(wd / "proxy"));
    EXPECT_EQ(name.substr(0, 11), "server.cfg.");
    // The 11-character prefix leaves 10 characters for the rest of the name.
    EXPECT_EQ(name.size(), 21u);
    EXPECT_EQ(test::Slurp(path),
              "log\nauth iponly\nallow * 10.21.0.3,10.21.0.4\nsocks -p1080\nproxy -p8080\n\n");
    proxy.Stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    proxy.Start();  // reuses the removed path
    EXPECT_EQ(proxy.GetConfigFilePath(), path);

    // Without allowed addresses no file is written and the path stays empty.
    ZelvorProxy nobody("n1", 8080, 1080);
    nobody.Start();
    EXPECT_EQ(nobody.GetConfigFilePath(), "");
}

TEST(ZelvorProxy, ClientFormAndValuesThatWouldBreakALine) {
    test::WorkingDirectory wd;
    // Each peer gives one allow line with its domains joined by commas, then a parent line for its
    // SOCKS port and one for its HTTP port.
    ZelvorProxy client(
        "", 13355, 13366,
        {Peer("10.0.0.2", {"a.example", "b.example"}), Peer("10.0.0.3", {"c.example"})});
    EXPECT_EQ(client.MakeConfigText(),
              "log\nauth iponly\nallow * * a.example,b.example\nparent 1000 socks5+ 10.0.0.2 1080\n"
              "parent 1000 connect+ 10.0.0.2 8080\nallow * * c.example\nparent 1000 socks5+ "
              "10.0.0.3 1080\n"
              "parent 1000 connect+ 10.0.0.3 8080\nallow\nproxy -a -p13355\nsocks -a -p13366");
    // Newlines, blanks, tabs and control characters would split or corrupt a line of the file. One
    // such value refuses the whole text, so Start writes no file.
    for (const auto &bad :
         {Peer("10.0.0.2", {"a.example\nallow *"}), Peer("10.0.0.2\tx", {"a.example"}),
          Peer("10.0.0.2", {"a.example b"}), Peer("10.0.0.2", {"a\x01"})}) {
        ZelvorProxy refused("", 13355, 13366, {bad});
        EXPECT_EQ(refused.MakeConfigText(), "");
        refused.Start();
        EXPECT_EQ(refused.GetConfigFilePath(), "");
    }
}

TEST(ZelvorProxy, ResetProxyClientReportsAChangeOfState) {
    // Session data is shared by the process, so it is cleared first. With no client before and
    // none after, the state has not changed and the call returns false.
    Session::ClearSessionData();
    // Every network's proxy switch is off, so there are never peers.
    EXPECT_FALSE(Session::ResetProxyClient(13355, 13366, "u1"));
    EXPECT_EQ(Session::GetProxyClient(), nullptr);
}

}  // namespace
}  // namespace zelvor
