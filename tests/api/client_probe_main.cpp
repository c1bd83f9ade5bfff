// A client process of the daemon as the desktop program is one: the library opened by path and
// never closed, its exports looked up by name, every call made into a buffer of the caller's.
// It runs one command per line of standard input and answers each with one line:
//   IsConnected     the answer of IsConnected for user "u1", vyn id 3
//   ListConnected   ListConnectedSize, then ListConnected into the buffer it measured
//   ApiStatus       the answer of the command-line call ApiStatus
//   GetSysInfo      {"written": what GetSysInfo wrote}
//   RegisterMemberSize  {"size": RegisterMemberSize of a network list of one network}
//   Race <n>        n threads call IsConnected over and over (answers nothing)
//   Settle          each of those threads makes one more call begun after this line, and then
//                   stops; the answer is {"seen": {message: count, ...}, "last": [message, ...]}
// What the library prints on its own goes to standard error; the answers keep standard output.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
constexpr size_t kBuffer = 1024000;

using IsConnectedFn = void (*)(char *, const char *, int32_t);
using SizeFn = int32_t (*)(const char *);
using ListConnectedFn = void (*)(const char *, char *);
using ApiStatusFn = void (*)(char *);

struct Library {
    IsConnectedFn isConnected = nullptr;
    SizeFn listConnectedSize = nullptr;
    ListConnectedFn listConnected = nullptr;
    ApiStatusFn apiStatus = nullptr;
    ApiStatusFn getSysInfo = nullptr;
    SizeFn registerMemberSize = nullptr;
};

// A network list as the cloud answers it, with one network.
constexpr char kNetworkList[] =
    R"({"code":200000000,"message":"success","succeeded":true,"data":[{"networkId":"n1",)"
    R"("networkName":"net1","indexConf":[{"nodeId":"i1","ipv4":"10.0.0.1","ipv6":"fd00::1",)"
    R"("port":1}],"memberConf":[]}]})";

std::string IsConnected(const Library &lib) {
    std::vector<char> out(kBuffer);
    lib.isConnected(out.data(), "u1", 3);
    return out.data();
}

std::string Message(const std::string &answer) {
    json parsed = json::parse(answer, nullptr, false);
    return parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()
               ? parsed["message"].get<std::string>()
               : "not an envelope: " + answer;
}

// Threads that call as the desktop program's native call workers do, each on its own.
class Race {
  public:
    Race(const Library &lib, int threads) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this, &lib] {
                for (;;) {
                    const bool last = settle_.load();
                    const std::string message = Message(IsConnected(lib));
                    std::lock_guard<std::mutex> guard(mutex_);
                    ++seen_[message];
                    if (last) {
                        last_.push_back(message);
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        }
    }
    json Settle() {
        settle_ = true;
        for (auto &thread : threads_) thread.join();
        return json{{"seen", seen_}, {"last", last_}};
    }

  private:
    std::vector<std::thread> threads_;
    std::atomic<bool> settle_{false};
    std::mutex mutex_;
    std::map<std::string, int> seen_;
    std::vector<std::string> last_;
};

}  // namespace

// The library is the build's, or the one named by the first argument (a copy that a user
// other than the builder may reach).
int main(int argc, char **argv) {
    const char *library = argc > 1 ? argv[1] : LIBZELVORD;
    // Standard output carries the answers alone.
    const int answers = ::dup(1);
    ::dup2(2, 1);
    FILE *out = ::fdopen(answers, "w");
    if (out == nullptr) return 2;

    void *handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 2;
    }
    Library lib;
    lib.isConnected = reinterpret_cast<IsConnectedFn>(::dlsym(handle, "IsConnected"));
    lib.listConnectedSize = reinterpret_cast<SizeFn>(::dlsym(handle, "ListConnectedSize"));
    lib.listConnected = reinterpret_cast<ListConnectedFn>(::dlsym(handle, "ListConnected"));
    lib.apiStatus = reinterpret_cast<ApiStatusFn>(::dlsym(handle, "ApiStatus"));
    lib.getSysInfo = reinterpret_cast<ApiStatusFn>(::dlsym(handle, "GetSysInfo"));
    lib.registerMemberSize = reinterpret_cast<SizeFn>(::dlsym(handle, "RegisterMemberSize"));
    if (!lib.isConnected || !lib.listConnectedSize || !lib.listConnected || !lib.apiStatus ||
        !lib.getSysInfo || !lib.registerMemberSize)
        return 2;

    std::unique_ptr<Race> race;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::string answer;
        if (command == "IsConnected") {
            answer = IsConnected(lib);
        } else if (command == "ListConnected") {
            std::vector<char> buffer(static_cast<size_t>(lib.listConnectedSize("u1")) + 1);
            lib.listConnected("u1", buffer.data());
            answer = buffer.data();
        } else if (command == "ApiStatus") {
            std::vector<char> buffer(kBuffer);
            lib.apiStatus(buffer.data());
            answer = buffer.data();
        } else if (command == "GetSysInfo") {
            std::vector<char> buffer(kBuffer);
            lib.getSysInfo(buffer.data());
            answer = json{{"written", buffer.data()}}.dump();
        } else if (command == "RegisterMemberSize") {
            answer = json{{"size", lib.registerMemberSize(kNetworkList)}}.dump();
        } else if (command == "Race") {
            int threads = 0;
            words >> threads;
            race = std::make_unique<Race>(lib, threads);
            continue;
        } else if (command == "Settle" && race) {
            answer = race->Settle().dump();
            race.reset();
        } else {
            answer = json{{"unknown", line}}.dump();
        }
        std::fprintf(out, "%s\n", answer.c_str());
        std::fflush(out);
    }
    if (race) race->Settle();
    return 0;
}
