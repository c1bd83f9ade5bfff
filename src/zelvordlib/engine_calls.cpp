#include "engine_calls.h"

#include <mutex>

#include "vyn_engine.h"

namespace zelvor {

namespace {

std::mutex calls_mutex;
EngineCalls calls = RealEngineCalls();

}  // namespace

EngineCalls RealEngineCalls() {
    return EngineCalls{start_vyn, stop_vyn,        check_interface_status,
                       make_keys, make_keys_noise, make_keys_pqc_ds};
}

EngineCalls GetEngineCalls() {
    std::lock_guard<std::mutex> guard(calls_mutex);
    return calls;
}

void SetEngineCalls(const EngineCalls &replacement) {
    std::lock_guard<std::mutex> guard(calls_mutex);
    calls = replacement;
}

}  // namespace zelvor
