// The local cloud stand-in as a program: HTTPS on the given address (port 0 takes a free
// one), state in memory, files only in its own working directory:
//   port              the port it listens on, written once it accepts connections
//   idp-port          with --idp-port, the port of its loopback identity provider (plain
//                     HTTP) for the single sign-on
//   credentials.json  the users' e-mail, password and access key id (mode 0600), written anew
//                     when a sign-up or a password reset changes them
//   mailbox.log       the verification codes it "sends" (mode 0600)
// Its output logs every request with the time in milliseconds since 1970; a configuration pull
// that hands a changed member list out is marked "(members)".
// It stops on SIGINT, SIGTERM or SIGHUP.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "local_cloud.h"

namespace {

const char *const kUsage =
    "usage: zelvor-local-cloud --demo FILE --cert FILE --key FILE [--host ADDR] [--port N]\n"
    "                          [--idp-port N] [--dir DIR]\n";

// Writes `text` to `path` with mode 0600 from creation, through a temporary file and rename.
bool WritePrivate(const std::string &path, const std::string &text) {
    const std::string temp = path + ".tmp";
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string demoPath, cert, key, host = "127.0.0.1", dir = ".";
    int port = 0;
    int idpPort = -1;  // the identity provider's; none unless asked for
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << "missing value of " << arg << "\n" << kUsage;
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--demo") {
            demoPath = value;
        } else if (arg == "--cert") {
            cert = value;
        } else if (arg == "--key") {
            key = value;
        } else if (arg == "--host") {
            host = value;
        } else if (arg == "--dir") {
            dir = value;
        } else if (arg == "--port" || arg == "--idp-port") {
            int &target = arg == "--port" ? port : idpPort;
            try {
                target = std::stoi(value);
            } catch (const std::exception &) {
                target = -1;
            }
            if (target < 0 || target > 65535) {
                std::cerr << "bad port: " << value << "\n";
                return 2;
            }
        } else {
            std::cerr << "unknown option " << arg << "\n" << kUsage;
            return 2;
        }
    }
    if (demoPath.empty() || cert.empty() || key.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    // Paths given relative to where we were started keep meaning the same after the move.
    std::error_code ec;
    demoPath = std::filesystem::absolute(demoPath, ec).string();
    cert = std::filesystem::absolute(cert, ec).string();
    key = std::filesystem::absolute(key, ec).string();
    std::filesystem::create_directories(dir, ec);
    if (::chdir(dir.c_str()) != 0) {
        std::cerr << "cannot enter " << dir << ": " << std::strerror(errno) << "\n";
        return 1;
    }

    std::ifstream in(demoPath);
    nlohmann::json demo = nlohmann::json::parse(in, nullptr, false);
    if (!in || demo.is_discarded()) {
        std::cerr << "cannot read the demo document " << demoPath << "\n";
        return 1;
    }
    std::mutex mailboxMutex;
    auto mailbox = [&mailboxMutex](const std::string &to, const std::string &code) {
        std::lock_guard<std::mutex> guard(mailboxMutex);
        int fd = ::open("mailbox.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::string line = to + " " + code + "\n";
            if (::write(fd, line.data(), line.size()) < 0) std::perror("mailbox.log");
            ::close(fd);
        }
        std::cout << "local cloud: code sent to " << to << " (see mailbox.log)" << std::endl;
    };
    std::unique_ptr<zelvor::localcloud::LocalCloud> cloud;
    try {
        cloud = std::make_unique<zelvor::localcloud::LocalCloud>(demo, mailbox);
    } catch (const std::exception &e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    if (!WritePrivate("credentials.json", cloud->Credentials().dump(2) + "\n")) {
        std::cerr << "cannot write credentials.json\n";
        return 1;
    }
    cloud->SetCredentialsListener([](const nlohmann::json &credentials) {
        if (!WritePrivate("credentials.json", credentials.dump(2) + "\n"))
            std::cerr << "cannot write credentials.json\n";
    });

    // Signals are taken by sigwait below, not by whichever server thread they hit.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::SSLServer server(cert.c_str(), key.c_str());
    if (!server.is_valid()) {
        std::cerr << "cannot load the TLS certificate or key\n";
        return 1;
    }
    cloud->Mount(server);
    server.set_logger([](const httplib::Request &request, const httplib::Response &response) {
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        const bool members = request.path.size() > 5 &&
                             request.path.compare(request.path.size() - 5, 5, "/pull") == 0 &&
                             response.body.find("\"updateMemberConf\":true") != std::string::npos;
        std::cout << "local cloud: " << ms << " " << request.method << " " << request.path << " -> "
                  << response.status << (members ? " (members)" : "") << std::endl;
    });
    const int bound =
        port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "cannot listen on " << host << ":" << port << "\n";
        return 1;
    }
    std::thread listener([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The identity provider speaks plain HTTP: the single sign-on's web view trusts only the
    // system's authorities, not the one made for this cloud.
    httplib::Server idp;
    std::thread idpListener;
    if (idpPort >= 0) {
        const int idpBound = idpPort == 0 ? idp.bind_to_any_port(host)
                                          : (idp.bind_to_port(host, idpPort) ? idpPort : -1);
        if (idpBound <= 0) {
            std::cerr << "cannot listen on " << host << ":" << idpPort << "\n";
            server.stop();
            listener.join();
            return 1;
        }
        cloud->MountIdentityProvider(idp, "http://" + host + ":" + std::to_string(idpBound));
        idpListener = std::thread([&idp] { idp.listen_after_bind(); });
        while (!idp.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!WritePrivate("idp-port", std::to_string(idpBound) + "\n"))
            std::cerr << "cannot write idp-port\n";
        std::cout << "local cloud: identity provider http://" << host << ":" << idpBound
                  << std::endl;
    }
    if (!WritePrivate("port", std::to_string(bound) + "\n")) std::cerr << "cannot write port\n";
    std::cout << "local cloud: https://" << host << ":" << bound << " (demo users in "
              << std::filesystem::current_path().string() << "/credentials.json)" << std::endl;

    int signo = 0;
    sigwait(&stopSignals, &signo);
    server.stop();
    listener.join();
    if (idpListener.joinable()) {
        idp.stop();
        idpListener.join();
    }
    std::cout << "local cloud: stopped" << std::endl;
    return 0;
}
