// A small command-line client of the daemon for tests and the demo (not installed): it loads
// libzelvord.so and calls one of its command-line exports per sub-command, printing the JSON
// answer. The daemon signs the user in and keeps the session.
//
// The client side of the library finds the daemon's TLS material in the folder ZELVORD_TLS_DIR
// names (else in the installed daemon's) and the daemon's port in ZELVORD_PORT; --dir and
// --port set them.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../src/zelvordlib/secret_keys.h"

namespace {

// The size of the answer buffer the exports write into.
constexpr size_t kOutSize = 1024000;

enum class Shape { None, Text, Secret, List };

struct Command {
    const char *name;
    const char *symbol;
    Shape shape;
    const char *argument;  // what the argument is, for the usage text
};

// One sub-command per export. A password never comes from the command line (where every
// user of the machine can read it): `login` reads it from standard input.
const Command kCommands[] = {
    {"login", "ApiLogin", Shape::Secret, "EMAIL (password on standard input)"},
    {"logout", "ApiLogout", Shape::None, ""},
    {"check-email-code", "ApiCheckEmailCode", Shape::Text, "CODE"},
    {"check-sms-code", "ApiCheckSmsCode", Shape::Text, "CODE"},
    {"check-app-code", "ApiCheckAppCode", Shape::Text, "CODE"},
    {"list", "ApiList", Shape::List, "[cached]"},
    {"list-size", "ApiListSize", Shape::List, "[cached]"},
    {"connect", "ApiConnect", Shape::Text, "NETWORK (name, id or position)"},
    {"disconnect", "ApiDisconnect", Shape::Text, "NETWORK"},
    {"status", "ApiStatus", Shape::None, ""},
    {"version", "ApiVersion", Shape::None, ""},
    {"send-email", "ApiSendEmail", Shape::None, ""},
    {"send-sms", "ApiSendSms", Shape::None, ""},
    {"team-list", "ApiTeamList", Shape::None, ""},
    {"switch-team", "ApiSwitchTeam", Shape::Text, "TEAM (position, id or e-mail)"},
};

void Usage(std::ostream &out) {
    out << "usage: zelvor-cli [--lib PATH] [--dir DAEMON_DIR] [--port N] COMMAND [ARG]\n"
           "  --lib   libzelvord.so to load (default: $ZELVOR_LIBRARY, else libzelvord.so)\n"
           "  --dir   the daemon's working directory, whose \"tls\" holds the client key\n"
           "  --port  the daemon's port (sets ZELVORD_PORT)\n"
           "commands:\n";
    for (const Command &c : kCommands) out << "  " << c.name << " " << c.argument << "\n";
    out << "Prints the daemon's JSON answer, secrets as \"***\"; exit status 0 when it is a "
           "success, 1 when not.\n";
}

// Secrets in an answer (the sign-in answer carries the user's token) are shown as "***", as
// the daemon's log shows them.
void MaskSecrets(nlohmann::json &value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (zelvor::IsSecretKey(it.key()) && (it->is_string() || it->is_number()))
                *it = "***";
            else
                MaskSecrets(*it);
        }
    } else if (value.is_array()) {
        for (auto &element : value) MaskSecrets(element);
    }
}

std::string Masked(const std::string &answer) {
    nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_discarded()) return answer;
    MaskSecrets(parsed);
    return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether the answer is the success envelope.
bool Succeeded(const std::string &answer) {
    nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    return parsed.is_object() && parsed.value("message", "") == "success";
}

}  // namespace

int main(int argc, char **argv) {
    // A daemon that drops the connection (a refused client key) must give an answer, not
    // end this process on a write to the closed socket.
    ::signal(SIGPIPE, SIG_IGN);
    std::string library;
    if (const char *env = std::getenv("ZELVOR_LIBRARY")) library = env;
    if (library.empty()) library = "libzelvord.so";
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            Usage(std::cout);
            return 0;
        }
        if (i + 1 >= argc) {
            Usage(std::cerr);
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--lib") {
            library = value;
        } else if (option == "--dir") {
            struct stat st {};
            if (::stat(value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                std::cerr << "no daemon folder " << value << "\n";
                return 2;
            }
            ::setenv("ZELVORD_TLS_DIR", (value + "/tls").c_str(), 1);
        } else if (option == "--port") {
            ::setenv("ZELVORD_PORT", value.c_str(), 1);
        } else {
            std::cerr << "unknown option " << option << "\n";
            Usage(std::cerr);
            return 2;
        }
    }
    if (i >= argc) {
        Usage(std::cerr);
        return 2;
    }
    const std::string name = argv[i++];
    const Command *command = nullptr;
    for (const Command &c : kCommands)
        if (name == c.name) command = &c;
    const int rest = argc - i;
    const bool argumentOk = command && ((command->shape == Shape::None && rest == 0) ||
                                        (command->shape == Shape::List && rest <= 1) ||
                                        (command->shape != Shape::None && rest == 1));
    if (!argumentOk) {
        std::cerr << (command ? "wrong arguments for " : "unknown command ") << name << "\n";
        Usage(std::cerr);
        return 2;
    }
    std::string argument = rest == 1 ? argv[i] : "";
    if (command->shape == Shape::List) {
        if (!argument.empty() && argument != "cached") {
            std::cerr << "list takes only \"cached\"\n";
            return 2;
        }
        argument = argument.empty() ? "false" : "true";
    }
    std::string password;
    if (command->shape == Shape::Secret && !std::getline(std::cin, password)) {
        std::cerr << "login: the password is read from standard input\n";
        return 2;
    }

    void *handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::cerr << "cannot load " << library << ": " << ::dlerror() << "\n";
        return 3;
    }
    void *symbol = ::dlsym(handle, command->symbol);
    if (!symbol) {
        std::cerr << library << " has no " << command->symbol << "\n";
        return 3;
    }

    if (std::string(command->symbol) == "ApiListSize") {
        auto size = reinterpret_cast<int32_t (*)(const char *)>(symbol);
        std::cout << size(argument.c_str()) << std::endl;
        return 0;
    }
    std::vector<char> out(kOutSize, '\0');
    switch (command->shape) {
        case Shape::None:
            reinterpret_cast<void (*)(char *)>(symbol)(out.data());
            break;
        case Shape::Secret:
            reinterpret_cast<void (*)(char *, const char *, const char *)>(symbol)(
                out.data(), argument.c_str(), password.c_str());
            break;
        case Shape::Text:
        case Shape::List:
            reinterpret_cast<void (*)(char *, const char *)>(symbol)(out.data(), argument.c_str());
            break;
    }
    out.back() = '\0';
    const std::string answer(out.data());
    std::cout << Masked(answer) << std::endl;
    return Succeeded(answer) ? 0 : 1;
}
