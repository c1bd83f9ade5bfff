/*
 * Turns the values given to one of three constructors into configuration text, keeps it in a
 * randomly named file and deletes that file on Stop. MakeConfigText chooses the form: client when
 * isClient is set, chained when parent and targets are complete, otherwise server. One
 * unacceptable value makes the whole text empty; SaveConfigFile then leaves configFilePath unset,
 * and Start returns early. processMutex covers the process handle in Start, Stop and isExited, but
 * not the writing of the file.
 */
#include "zelvor_proxy.h"

#include "log.h"
#include "misc_util.h"
#include "process.h"

namespace zelvor {

namespace {

// A value becomes one word of a directive: a blank would split it, a newline or another
// control character would start a directive of its own.
bool SafeWord(const std::string &value) {
    // An empty word would let the next one take its place: without the address, the port in
    // "parent 1000 socks5+ <address> <port>" would be read as the address.
    if (value.empty()) return false;
    // Unsigned matters: where char is signed, bytes from 0x80 up are negative, would count as
    // below the blank, and any UTF-8 text would be refused.
    for (unsigned char c : value)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

// A comma is refused because Join separates with it, so one value "a,b" would turn into two. An
// empty list is refused because the allow line would lose the field that limits it.
bool SafeList(const std::vector<std::string> &values) {
    for (const auto &v : values)
        if (!SafeWord(v) || v.find(',') != std::string::npos) return false;
    return !values.empty();
}

// Does no checking of its own; callers pass the list through SafeList first. {"a", "b"} gives
// "a,b".
std::string Join(const std::vector<std::string> &values) {
    std::string out;
    for (const auto &v : values) out += (out.empty() ? "" : ",") + v;
    return out;
}

}  // namespace

// Leaves the parent ports at 0 and isClient false, which is what leads MakeConfigText to the
// server form.
ZelvorProxy::ZelvorProxy(std::string networkId_, int32_t httpPort_, int32_t socksPort_,
                         std::vector<std::string> allowedSources_)
    : httpPort(httpPort_),
      socksPort(socksPort_),
      allowedSources(std::move(allowedSources_)),
      networkId(std::move(networkId_)) {}

ZelvorProxy::ZelvorProxy(std::string networkId_, int32_t httpPort_, int32_t socksPort_,
                         std::string parentHost_, int32_t parentHttpPort_, int32_t parentSocksPort_,
                         std::vector<std::string> targets_)
    : httpPort(httpPort_),
      socksPort(socksPort_),
      parentHost(std::move(parentHost_)),
      parentHttpPort(parentHttpPort_),
      parentSocksPort(parentSocksPort_),
      targets(std::move(targets_)),
      networkId(std::move(networkId_)) {}

// The name is stored as networkId, so GetNetworkId returns it for a client proxy.
ZelvorProxy::ZelvorProxy(std::string name, int32_t httpPort_, int32_t socksPort_,
                         std::vector<NetworkNode> nodes_)
    : httpPort(httpPort_),
      socksPort(socksPort_),
      nodes(std::move(nodes_)),
      isClient(true),
      networkId(std::move(name)) {}

std::string ZelvorProxy::MakeConfigText() const {
    std::vector<std::string> lines = {"log"};
    if (isClient) {
        lines.push_back("auth iponly");
        for (const auto &node : nodes) {
            // One bad node refuses the whole configuration instead of being skipped.
            if (!SafeList(node.proxyDomains) || !SafeWord(node.ipv4)) return "";
            lines.push_back("allow * * " + Join(node.proxyDomains));
            // In this syntax parent lines belong to the allow line just before them, so the three
            // lines of a node must stay together and in this order.
            lines.push_back("parent 1000 socks5+ " + node.ipv4 + " " +
                            std::to_string(node.socksProxyPort));
            lines.push_back("parent 1000 connect+ " + node.ipv4 + " " +
                            std::to_string(node.httpProxyPort));
        }
        // Rules are tried from the top and the first match decides. This catch-all comes last, so
        // that other destinations go out directly; placed earlier it would hide the node rules.
        lines.push_back("allow");
        lines.push_back("proxy -a -p" + std::to_string(httpPort));
        lines.push_back("socks -a -p" + std::to_string(socksPort));
    } else if (parentHttpPort < 1 || parentSocksPort < 1 || parentHost.empty() || targets.empty()) {
        // Never open to everyone: only the network's own members may use this node's proxy.
        if (!SafeList(allowedSources)) return "";
        lines.push_back("auth iponly");
        lines.push_back("allow * " + Join(allowedSources));
        lines.push_back("socks -p" + std::to_string(socksPort));
        lines.push_back("proxy -p" + std::to_string(httpPort) + "\n");
    } else {
        if (!SafeList(targets) || !SafeWord(parentHost)) return "";
        lines.push_back("auth iponly");
        lines.push_back("allow * * " + Join(targets));
        lines.push_back("parent 1000 socks5+ " + parentHost + " " +
                        std::to_string(parentSocksPort));
        lines.push_back("parent 1000 connect+ " + parentHost + " " +
                        std::to_string(parentHttpPort));
        lines.push_back("allow");
        lines.push_back("proxy -a -p" + std::to_string(httpPort));
        lines.push_back("socks -a -p" + std::to_string(socksPort));
    }
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

void ZelvorProxy::SaveConfigFile() {
    // Both ports are needed; with either below 1 no file is written and configFilePath is
    // unchanged.
    if (httpPort < 1 || socksPort < 1) return;
    const std::string text = MakeConfigText();
    if (text.empty()) {
        log_error("Proxy configuration refused for network %s", networkId);
        return;
    }
    const std::string folder = GetWorkingDirectory() + "proxy";
    Mkdir(folder);
    // The same test as the server branch of MakeConfigText. The two must change together, or the
    // file name would announce another form than the text has.
    const bool serverForm = !isClient && (parentHttpPort < 1 || parentSocksPort < 1 ||
                                          parentHost.empty() || targets.empty());
    // The random ending keeps several proxies of one form from overwriting each other's file.
    configFilePath = folder + "/" + (serverForm ? "server" : "client") + ".cfg." + RandomStr(10);
    SaveFile(configFilePath, text);
    log_debug("Proxy config file: " + configFilePath);
    log_debug(text);
}

void ZelvorProxy::Start() {
    if (configFilePath.empty()) SaveConfigFile();
    // Still empty here means that SaveConfigFile refused the ports or the values.
    if (configFilePath.empty()) return;
    std::lock_guard<std::mutex> guard(processMutex);
    // The command line the companion would run with; no companion is launched.
    const std::string command = GetWorkingDirectory() + "zelvor-proxy " + configFilePath;
    (void)command;
}

void ZelvorProxy::Stop() {
    std::lock_guard<std::mutex> guard(processMutex);
    if (!FileExists(configFilePath)) return;
    if (process) process->kill(false);
    Rm(configFilePath, false);
    process.reset();
}

bool ZelvorProxy::isExited() {
    std::lock_guard<std::mutex> guard(processMutex);
    // No process counts as not exited. With one, the status is polled without waiting and its
    // value is dropped; the answer is just whether it has ended.
    if (!process) return false;
    int status = 0;
    return process->try_get_exit_status(status);
}

}  // namespace zelvor
