// The engine calls the daemon makes: starting and stopping instances, asking whether an
// instance's tun interface is up, and making node keys. This is the daemon's one door to the
// engine's C interface; tests put recording or failing calls in its place.
#pragma once

#include <cstdint>

namespace zelvor {

struct EngineCalls {
    int32_t (*startVyn)(const char *json, int64_t *vynid);
    int32_t (*stopVyn)(uint64_t vynid);
    int (*checkInterfaceStatus)(uint64_t vynid, int *up);
    int32_t (*makeKeys)(char *privateKey, char *publicKey);
    int32_t (*makeKeysNoise)(char *privateKey, char *publicKey);
    int32_t (*makeKeysPqcDs)(const char *algorithm, char *privateKey, char *publicKey);
};

// The real engine's calls.
EngineCalls RealEngineCalls();
// The calls in use; SetEngineCalls(RealEngineCalls()) restores the real ones.
EngineCalls GetEngineCalls();
void SetEngineCalls(const EngineCalls &calls);

}  // namespace zelvor
