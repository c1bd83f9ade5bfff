// The engine calls the daemon makes: starting and stopping instances, asking whether an
// instance's tun interface is up, and making node keys. This is the daemon's one door to the
// engine's C interface; tests put recording or failing calls in its place.
#pragma once

#include <cstddef>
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

// The command-pipe clients that steer a running instance: hot updates and the queries of node
// information, routes, statistics, packet traces and the running configuration. Each returns
// the engine's status, kEngineNotRunning when the slot runs no instance.
struct EngineCommands {
    int32_t (*updateRouteConf)(char *json, uint64_t vynid);
    int32_t (*updateIndexConf)(char *json, uint64_t vynid);
    int32_t (*updateLogConf)(char *json, uint64_t vynid);
    int32_t (*updateStdForwardNode)(char *json, uint64_t vynid);
    int32_t (*updateSubnetConf)(char *json, uint64_t vynid);
    int32_t (*updateMdsServerConfig)(char *json, uint64_t vynid);
    int32_t (*updateIpFilterConf)(char *json, uint64_t vynid);
    int32_t (*getNodeInfoLength)(const char *json, void *out, size_t len, uint64_t vynid);
    int32_t (*getNodeInfo)(char *json, void *out, size_t len, uint64_t vynid);
    int32_t (*getRouteInfoLength)(const char *json, void *out, size_t len, uint64_t vynid);
    int32_t (*getRouteInfo)(char *json, void *out, size_t len, uint64_t vynid);
    int32_t (*sendTraceNodeRequest)(const char *json, uint64_t *code, uint64_t vynid);
    int32_t (*getTraceNodeData)(char *json, void *out, size_t len, uint64_t vynid);
    int32_t (*getNodeStats)(char *json, void *out, uint64_t vynid);
    int32_t (*getJsonConfigLength)(void *out, size_t len, uint64_t vynid);
    int32_t (*getJsonConfig)(void *out, size_t len, uint64_t vynid);
    int32_t (*getVersionConfig)(void *out, size_t len, uint64_t vynid);
};

// What a command-pipe client answers when the slot runs no instance (nothing was sent).
constexpr int32_t kEngineNotRunning = -3;
// A buffer of this size holds a statistics or trace answer whole.
constexpr size_t kEngineAnswerBuffer = 4096;

EngineCommands RealEngineCommands();
EngineCommands GetEngineCommands();
void SetEngineCommands(const EngineCommands &commands);

}  // namespace zelvor
