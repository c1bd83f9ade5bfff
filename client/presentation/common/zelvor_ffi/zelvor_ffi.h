#pragma once
#include <QFuture>
#include <cstdint>
#include <optional>
#include <string>

#include "presentation/common/zelvor_ffi/zelvord_model.h"

// What one native call hands back: the reply text, the export's integer result (Connect and
// the size companions), or why the call failed before a reply existed.
struct NativeReply {
    std::string text;
    std::int32_t value = 0;
    std::optional<std::string> error;

    static NativeReply of(std::string text, std::int32_t value = 0) {
        return {std::move(text), value, std::nullopt};
    }
    static NativeReply failed(std::string why) { return {{}, 0, std::move(why)}; }
};

// The desktop road into libzelvord: one operation per facade operation, each run on a native
// call worker of its own. The futures are finished on the thread that made the call.
class ZelvorFFI {
  public:
    virtual ~ZelvorFFI() = default;
    virtual QFuture<NativeReply> isConnectedFFI(const ZelvordNetwork &network) = 0;
    virtual QFuture<NativeReply> doConnectFFI(const ZelvorNetworkConnect &connect) = 0;
    virtual QFuture<NativeReply> canConnectNetworkFFI(const CanConnectParams &params) = 0;
    virtual QFuture<NativeReply> disconnectFFI(const ZelvordNetwork &network) = 0;
    virtual QFuture<NativeReply> doSaveDeviceFFI(const SaveDeviceParams &params) = 0;
    virtual QFuture<NativeReply> getConnectedNetworkFFI(const std::string &userId) = 0;
    virtual QFuture<NativeReply> getDeviceInfoFFI() = 0;
    virtual QFuture<NativeReply> registerMemberFFI(const RegisterMemberParams &params) = 0;
    virtual QFuture<NativeReply> getNetworkQueryParamsFFI(const std::string &userId) = 0;
};
