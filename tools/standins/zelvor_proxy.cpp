// Stand-in for the proxy companion: reads the configuration file named by its one argument
// (the directives of the 3proxy syntax that the daemon writes), checks every line, logs the
// listeners and parents, and runs until SIGINT/SIGTERM.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_until_stopped.h"

namespace {

// Splits at runs of whitespace, so indentation and a trailing carriage return vanish, and a blank
// line gives an empty list.
std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

bool is_port(const std::string &s) {
    // Five characters at most keep std::stoi within int, and refusing a leading zero rules out
    // both "0" and "080". "65536" passes these tests and fails only the final comparison.
    if (s.empty() || s.size() > 5 || s[0] == '0') return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return std::stoi(s) <= 65535;
}

// "proxy [-a] -p<port>" and "socks [-a] -p<port>".
bool listener(const std::vector<std::string> &w, std::string &port) {
    size_t i = 1;
    if (i < w.size() && w[i] == "-a") ++i;
    // The port word must be the last one. "proxy -a -p3128" arrives here with i = 2 of 3 words and
    // passes; "proxy -a" has i = 2 of 2 and is refused before w[i] is read.
    if (i + 1 != w.size() || w[i].rfind("-p", 0) != 0) return false;
    port = w[i].substr(2);
    return is_port(port);
}

}  // namespace

int main(int argc, char **argv) {
    block_stop_signals();
    if (argc != 2) {
        std::fprintf(stderr, "usage: zelvor-proxy <configuration file>\n");
        return 2;
    }
    std::ifstream file(argv[1]);
    if (!file) {
        std::fprintf(stderr, "zelvor-proxy: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string summary;
    int listeners = 0, lineno = 0;
    for (std::string line; std::getline(file, line);) {
        ++lineno;
        auto w = words(line);
        if (w.empty()) continue;
        std::string port;
        // Stays false for a first word that no branch knows, so an unknown directive ends the
        // program just as a malformed one does.
        bool ok = false;
        if (w[0] == "log") {
            ok = w.size() == 1;
        } else if (w[0] == "auth") {
            ok = w.size() == 2 && (w[1] == "none" || w[1] == "iponly");
        } else if (w[0] == "allow") {
            ok = w.size() <= 4;
        } else if (w[0] == "parent") {
            // The size test comes first so that w[1] to w[4] exist. The host in w[3] is logged but
            // not checked.
            ok = w.size() == 5 && w[1] == "1000" && (w[2] == "socks5+" || w[2] == "connect+") &&
                 is_port(w[4]);
            if (ok) summary += " parent " + w[2] + " " + w[3] + ":" + w[4] + ";";
        } else if (w[0] == "proxy" || w[0] == "socks") {
            ok = listener(w, port);
            if (ok) {
                ++listeners;
                summary += " " + w[0] + " on " + port + ";";
            }
        }
        if (!ok) {
            std::fprintf(stderr, "zelvor-proxy: %s:%d: bad directive: %s\n", argv[1], lineno,
                         line.c_str());
            return 1;
        }
    }
    // A file that is empty or holds only log, auth, allow and parent lines passes the loop but is
    // refused here.
    if (listeners == 0) {
        std::fprintf(stderr, "zelvor-proxy: %s: no proxy or socks listener\n", argv[1]);
        return 1;
    }
    std::fprintf(stderr, "zelvor-proxy: running:%s\n", summary.c_str());
    int sig = wait_stop_signal();
    std::fprintf(stderr, "zelvor-proxy: stopped by signal %d\n", sig);
    return 0;
}
