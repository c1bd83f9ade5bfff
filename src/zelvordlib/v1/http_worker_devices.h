// The device report: which device, operating system and client versions a user works from,
// with a status (2 after a sign-in, 4 at a sign-out).
#pragma once

#include <cstdint>

#include "http_worker.h"

namespace zelvor {

class HttpWorkerDevices : public HttpWorker {
  public:
    explicit HttpWorkerDevices(bool zelvordWorker = false)
        : HttpWorker("/devices", zelvordWorker, "v1") {
        loginRequired_ = false;
    }
    using HttpWorker::Request;
    // Completes the report from the machine's system information, checks it and posts it.
    json Request(const json &request) override;
    // The body's own token; a report never falls back to the session's.
    std::string GetUserToken(const json &request) override;

    json doRequest(const json &request);
    void CheckItemEmpty(json &response, const json &object, const std::string &key);
    void CheckItemObject(json &response, const json &object, const std::string &key);
    void CheckItemStr(json &response, const json &object, const std::string &key);
    void CheckItemInteger(json &response, const json &object, const std::string &key);

    static json MakeRequest(int64_t status, const std::string &userId, const std::string &token,
                            int64_t appBuildNumber, const std::string &appVersion);
    static json MakeCliSaveDevicesJsonRequest(int64_t status, const std::string &userId,
                                              const std::string &token, int64_t appBuildNumber,
                                              const std::string &appVersion);
    // A short body becomes a full report; the caller's device values lie over the machine's.
    static json fillSysInfo(json request);
    // The daemon's own report for its signed-in user; on success "deviceStatus" is set in
    // `reply`.
    static json CliSaveDevices(int64_t status, json &reply);
};

class HttpWorkerDevicesD : public HttpWorkerDevices {
  public:
    HttpWorkerDevicesD() : HttpWorkerDevices(true) {}
    // The body goes to the daemon unchanged.
    json Request(const json &request) override;

    static json SaveDevices(int64_t status, const std::string &userId, const std::string &token,
                            int64_t appBuildNumber, const std::string &appVersion,
                            const std::string &deviceId, const std::string &deviceName,
                            int64_t deviceOSType, const std::string &deviceOSName,
                            const std::string &deviceOSVersion);
};

}  // namespace zelvor
