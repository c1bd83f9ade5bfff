/*
 * Validates tunnel settings, turns them into a JSON document and runs the companion program that
 * reads it from standard input. Start calls GetTunnelJson, which picks a generator by protocol,
 * then checks and launches the program; Stop undoes the DNS entry and ends the process. The state
 * is static, so a process has one tunnel, and mutex_ serializes Start, Stop and IsRunning. Methods
 * that return a string report an error text, with "" for success, apart from the password and DNS
 * getters.
 */
#include "zelvor_tunnel.h"

#include <cstdio>
#include <iostream>

#include "log.h"
#include "misc_util.h"
#include "process.h"

namespace zelvor {

using json = nlohmann::json;

std::mutex ZelvorTunnel::mutex_;
bool ZelvorTunnel::running_ = false;
std::shared_ptr<TinyProcessLib::Process> ZelvorTunnel::process_;
// Remembered from Start so that Stop knows whether there is a DNS server to remove.
std::vector<TunnelMeta> ZelvorTunnel::tunnelMetasDns_;

namespace {

// Separate from mutex_, so the password path can be read while a Start holds that one.
std::mutex settings_mutex;
std::string password_path;  // guarded by settings_mutex; empty means the default

// The generators, made once and shared by every caller.
const std::map<std::string, std::shared_ptr<ZelvorTunnelConfig>> &TunnelConfigs() {
    // A function-local static is initialized once even when threads arrive together. The map is
    // constant, but the generators in it are shared and can be changed.
    static const std::map<std::string, std::shared_ptr<ZelvorTunnelConfig>> configs = [] {
        std::map<std::string, std::shared_ptr<ZelvorTunnelConfig>> made;
        auto ss = std::make_shared<ZelvorTunnelConfigSs>();
        auto trojan = std::make_shared<ZelvorTunnelConfigTrojan>();
        made[ss->GetProtocol()] = ss;
        made[trojan->GetProtocol()] = trojan;
        return made;
    }();
    return configs;
}

}  // namespace

std::string ZelvorTunnel::GetTunnelJson(bool allowDualStack,
                                        const std::vector<TunnelMeta> &proxyMetas,
                                        const std::vector<TunnelMeta> &dnsMetas, json &document) {
    const auto &configs = TunnelConfigs();
    // The first bad entry decides the error text, and document is then left unchanged.
    for (const auto &meta : proxyMetas) {
        if (meta.protocol.empty()) return "TunnelMeta.protocol can not be empty";
        if (meta.protocol != proxyMetas[0].protocol)
            return "TunnelMeta.protocol must keep the same";
        if (meta.server.empty()) return "TunnelMeta.server can not be empty";
        if (meta.password.empty()) return "TunnelMeta.password can not be empty";
        if (meta.serverPort == 0) return "TunnelMeta.serverPort can not be 0";
    }
    // Without proxies the "ss" generator is used, so a document can still be made from dnsMetas
    // alone.
    const std::string protocol = proxyMetas.empty() ? "ss" : proxyMetas[0].protocol;
    auto it = configs.find(protocol);
    if (it == configs.end()) return "TunnelMeta.protocol should be one of: ss, trojan";
    std::string error;
    // The generator is shared and keeps this setting, so it must be set before each MakeConfig, or
    // the previous caller's value would apply.
    it->second->SetNetProxyAllowDualStack(allowDualStack);
    document = it->second->MakeConfig(proxyMetas, dnsMetas, error);
    return error;
}

std::string ZelvorTunnel::Start(bool allowDualStack, const std::vector<TunnelMeta> &proxyMetas,
                                const std::vector<TunnelMeta> &dnsMetas) {
    std::lock_guard<std::mutex> guard(mutex_);
    tunnelMetasDns_ = dnsMetas;
    json document;
    const std::string error = GetTunnelJson(allowDualStack, proxyMetas, dnsMetas, document);
    if (!error.empty()) return error;
    const std::string text = document.dump();
    // A running companion keeps the document it was given; new settings need a Stop first. The
    // test comes after the document is built, so bad settings are reported even then.
    if (running_) return "";
    const std::string program = GetZelvorTunnelPath();
    // The companion runs as root with our document: only a program nobody else could have
    // put there is started.
    const std::string untrusted = CheckRootOwnedProgram(program);
    if (!untrusted.empty()) return "Refused to start the tunnel: " + untrusted;
    if (!tunnelMetasDns_.empty()) AddDnsServer();
    // The last argument opens the child's standard input, which write below depends on.
    auto process = std::make_shared<TinyProcessLib::Process>(
        std::vector<std::string>{program, "data"}, std::string(), nullptr, nullptr, true);
    if (process->get_id() <= 0) return "Cannot start " + program;
    process->write(text + "\n");
    // The end of input tells the reader that the document is complete.
    process->close_stdin();
    process_ = process;
    running_ = true;
    // The thread owns its own reference, so the process object survives a Stop or a new Start
    // until the exit status has been collected. It does not take mutex_ and so holds up neither.
    std::thread([process] {
        const int status = process->get_exit_status();
        std::cout << "ZelvorTunnel return: " << status << " ("
                  << (status == 0 ? "success" : "failure") << ")" << std::endl;
    }).detach();
    return "";
}

void ZelvorTunnel::Stop() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!running_) return;
    if (!tunnelMetasDns_.empty()) {
        RemoveDnsServer();
        tunnelMetasDns_.clear();
    }
    // A request to end without force; the exit is awaited by the thread from Start, not here.
    if (process_) process_->kill(false);
    running_ = false;
    std::cout << "ZelvorTunnel process killed" << std::endl;
}

// True from a successful Start until Stop; an exit of the companion by itself does not change it.
bool ZelvorTunnel::IsRunning() {
    std::lock_guard<std::mutex> guard(mutex_);
    return running_;
}

std::string ZelvorTunnel::GetMacDnsJson() {
    return json{{"dns-server", {{"address-v4", "172.19.0.2"}}}}.dump();
}

void ZelvorTunnel::SetPasswordPath(const std::string &path) {
    std::lock_guard<std::mutex> guard(settings_mutex);
    password_path = path;
}

std::string ZelvorTunnel::GetPasswordPath() {
    {
        std::lock_guard<std::mutex> guard(settings_mutex);
        if (!password_path.empty()) return password_path;
    }
    return GetWorkingDirectory() + "zelvor-tunnel.password";
}

std::string ZelvorTunnel::GetPassword() {
    const std::string path = GetPasswordPath();
    if (!FileExists(path)) {
        // Exclusive: a file another thread or an administrator just wrote is kept.
        const std::string error =
            WriteFileAtomically(path, std::string(kDefaultPassword) + "\n", 0600, true);
        // An error with the file present means that someone else created it first, and their
        // password is read below.
        if (!error.empty() && !FileExists(path)) {
            log_warn("Tunnel password file not written: %s", error);
            return kDefaultPassword;
        }
    }
    const std::string value = StrTrim(ReadFile(path));
    // Trimming drops the newline written with the default, and a blank file counts as having no
    // password of its own.
    return value.empty() ? kDefaultPassword : value;
}

}  // namespace zelvor
