// Fixtures of the session tests: the shared sample networks, recording engine calls and a
// working directory of the test's own.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_calls.h"
#include "local_data.h"
#include "network_data.h"
#include "test_util.h"

namespace zelvor::test {

inline nlohmann::json SampleResponse() {
    return nlohmann::json::parse(Slurp(SourcePath("tests/data/network_response.json")));
}

inline std::shared_ptr<Network> SampleNetwork(size_t index) {
    auto network = std::make_shared<Network>();
    from_json(SampleResponse()["data"]["networkConf"].at(index), *network);
    return network;
}

// The keys of the sample's member `member` of network `index`, with made-up private keys.
inline NodeKeys SampleKeys(const Network &network, size_t member) {
    NodeKeys keys;
    keys.networkId = network.networkId;
    keys.channelPublicKey = network.memberConf.at(member).channelPublicKey;
    keys.channelPrivateKey = std::string(128, 'a');
    keys.ckcPublicKey = network.memberConf.at(member).ckcPublicKey;
    keys.ckcPrivateKey = std::string(64, 'b');
    return keys;
}

// Engine calls that record what the daemon asks and answer as configured.
struct FakeEngine {
    static inline std::atomic<int> starts{0}, stops{0}, keySets{0};
    static inline std::atomic<int> startResult{0}, stopResult{0}, statusResult{0}, up{1};
    static inline std::atomic<int> failKeyMaker{0};  // 1, 2 or 3: that maker fails
    static inline std::atomic<int> startDelayMs{0};
    static inline std::atomic<int> startErrno{0};  // errno after a failed start
    static inline std::string lastConfig;

    static int32_t Start(const char *json, int64_t *vynid) {
        if (startDelayMs) usleep(static_cast<useconds_t>(startDelayMs * 1000));
        lastConfig = json;
        *vynid = startResult == 0 ? starts.load() : -1;
        ++starts;
        if (startResult != 0) errno = startErrno;
        return startResult;
    }
    static int32_t Stop(uint64_t) {
        ++stops;
        return stopResult;
    }
    static int Status(uint64_t, int *out) {
        *out = up;
        return statusResult;
    }
    static void Fill(char *priv, size_t privLen, char *pub, size_t pubLen, char c) {
        memset(priv, c, privLen);
        priv[privLen] = '\0';
        memset(pub, static_cast<char>(c + 1), pubLen);
        pub[pubLen] = '\0';
    }
    static int32_t Keys(char *priv, char *pub) {
        if (failKeyMaker == 1) return -1;
        Fill(priv, 128, pub, 64, static_cast<char>('a' + (keySets++ % 4)));
        return 0;
    }
    static int32_t KeysNoise(char *priv, char *pub) {
        if (failKeyMaker == 2) return -1;
        Fill(priv, 64, pub, 64, 'c');
        return 0;
    }
    static int32_t KeysPqc(const char *, char *priv, char *pub) {
        if (failKeyMaker == 3) return -1;
        Fill(priv, 5120, pub, 2624, 'e');
        return 0;
    }

    FakeEngine() {
        starts = stops = keySets = 0;
        startResult = stopResult = statusResult = 0;
        up = 1;
        failKeyMaker = 0;
        startDelayMs = 0;
        startErrno = 0;
        lastConfig.clear();
        SetEngineCalls(EngineCalls{Start, Stop, Status, Keys, KeysNoise, KeysPqc});
    }
    ~FakeEngine() { SetEngineCalls(RealEngineCalls()); }
};

// Makes a temporary folder the daemon's working directory for the life of the object.
class WorkingDirectory {
  public:
    WorkingDirectory() { setenv("SNAP_COMMON", dir_.path().c_str(), 1); }
    ~WorkingDirectory() { unsetenv("SNAP_COMMON"); }
    const std::string &path() const { return dir_.path(); }
    std::string operator/(const std::string &name) const { return dir_ / name; }

  private:
    TempDir dir_;
};

}  // namespace zelvor::test
