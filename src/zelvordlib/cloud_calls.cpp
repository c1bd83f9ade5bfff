/*
 * Holds the process-wide CloudCalls object behind a mutex, building the API workers' one on first
 * use; shared ownership keeps a replaced object alive while a caller still holds it.
 */
#include "cloud_calls.h"

#include <mutex>

namespace zelvor {

namespace {

std::mutex calls_mutex;
std::shared_ptr<CloudCalls> calls;  // guarded by calls_mutex

}  // namespace

std::shared_ptr<CloudCalls> GetCloudCalls() {
    std::lock_guard<std::mutex> guard(calls_mutex);
    if (!calls) calls = MakeWorkerCloudCalls();
    return calls;
}

void SetCloudCalls(std::shared_ptr<CloudCalls> replacement) {
    std::lock_guard<std::mutex> guard(calls_mutex);
    calls = replacement ? std::move(replacement) : MakeWorkerCloudCalls();
}

}  // namespace zelvor
