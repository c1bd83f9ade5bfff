/*
 * Turns a short, flat device body into a nested report, checks it and sends it. Request runs
 * fillSysInfo first and doRequest second, because the checks expect the nested form. The CheckItem
 * methods share one response and leave it alone once it holds an error, so the caller hears of the
 * first failure. HttpWorkerDevicesD skips both steps and sends the flat body as SaveDevices built
 * it.
 */
#include "v1/http_worker_devices.h"

#include "api_session.h"
#include "session.h"

namespace zelvor {

namespace {

// The build number and version of this library as the cloud knows them.
constexpr int64_t kCliBuildNumber = 165;
constexpr const char *kCliVersion = "0.0.1";

// The caller's device values that may replace the machine's.
const char *const kDeviceKeys[] = {"deviceId", "deviceName", "deviceOSType", "deviceOSName",
                                   "deviceOSVersion"};

}  // namespace

json HttpWorkerDevices::MakeRequest(int64_t status, const std::string &userId,
                                    const std::string &token, int64_t appBuildNumber,
                                    const std::string &appVersion) {
    // The flat form. Its top-level "appBuildNumber" is what fillSysInfo recognises it by, so the
    // key is set even when the number is -1.
    return json{{"appBuildNumber", appBuildNumber},
                {"appVersion", appVersion},
                {"status", status},
                {"userId", userId},
                {"token", token}};
}

json HttpWorkerDevices::MakeCliSaveDevicesJsonRequest(int64_t status, const std::string &userId,
                                                      const std::string &token,
                                                      int64_t appBuildNumber,
                                                      const std::string &appVersion) {
    json clientVersion = json::object();
    // The pair -1 and "" means that no app is involved, and both keys stay out, so doRequest skips
    // its app checks. Any other pair writes both: 7 with "" still sets an empty appVersion, which
    // doRequest then refuses.
    if (appBuildNumber != -1 || !appVersion.empty()) {
        clientVersion["appBuildNumber"] = appBuildNumber;
        clientVersion["appVersion"] = appVersion;
    }
    clientVersion["cliBuildNumber"] = kCliBuildNumber;
    clientVersion["cliVersion"] = kCliVersion;
    std::shared_ptr<SysInfo> info = api_session::GetSysInfo();
    return json{
        {"clientVersion", clientVersion},
        {"deviceInfo", {{"deviceId", info->GetDeviceId()}, {"deviceName", info->GetDeviceName()}}},
        {"deviceOSInfo",
         {{"deviceOSName", info->GetDeviceOSName()},
          {"deviceOSType", info->GetDeviceOSType()},
          {"deviceOSVersion", info->GetDeviceOSVersion()}}},
        {"status", status},
        {"userId", userId},
        {"token", token}};
}

json HttpWorkerDevices::fillSysInfo(json request) {
    if (!request.is_object()) request = json::object();
    // The device values are copied out first, since the rebuild below replaces the request with an
    // object that holds just the machine's values.
    const std::string deviceId = GetStr(request, "deviceId", "");
    const std::string deviceName = GetStr(request, "deviceName", "");
    const std::string osName = GetStr(request, "deviceOSName", "");
    const std::string osVersion = GetStr(request, "deviceOSVersion", "");
    const int64_t osType = GetLong(request, "deviceOSType", 0);

    // A full report carries its build number inside "clientVersion", so it misses this branch and
    // keeps its own contents; just the overlays below apply to it.
    if (request.contains("appBuildNumber")) {
        const std::string forward = GetStr(request, "forwardByCli", "");
        request = MakeCliSaveDevicesJsonRequest(
            GetLong(request, "status", 0), GetStr(request, "userId", ""),
            GetStr(request, "token", ""), GetLong(request, "appBuildNumber", 0),
            GetStr(request, "appVersion", ""));
        // The rebuilt report has no such member, so the value saved above is put back.
        if (!forward.empty()) request["forwardByCli"] = forward;
    }
    // An empty value means that the caller gave none, and the value already in the report stays.
    auto overlay = [&request](const char *object, const char *key, const std::string &value) {
        if (!value.empty()) request[object][key] = value;
    };
    // Indexing a non-object by key would throw. A section that is missing or of another type is
    // left as it is, for doRequest to refuse.
    if (request.contains("deviceInfo") && request["deviceInfo"].is_object()) {
        overlay("deviceInfo", "deviceId", deviceId);
        overlay("deviceInfo", "deviceName", deviceName);
    }
    if (request.contains("deviceOSInfo") && request["deviceOSInfo"].is_object()) {
        // Zero is also the default for a missing type, so just a positive number replaces the
        // machine's.
        if (osType > 0) request["deviceOSInfo"]["deviceOSType"] = osType;
        overlay("deviceOSInfo", "deviceOSName", osName);
        overlay("deviceOSInfo", "deviceOSVersion", osVersion);
    }
    // This has to follow the overlays: the values now sit in their sections, and the flat copies
    // are dropped.
    for (const char *key : kDeviceKeys) RemoveJsonKey(request, key);
    return request;
}

void HttpWorkerDevices::CheckItemEmpty(json &response, const json &object, const std::string &key) {
    // An earlier error is kept, so a chain of checks can run without a test after each one.
    if (!IsResponseOK(response)) return;
    if (!object.is_object() || !object.contains(key))
        response["message"] = "JSON Error: " + key + " is empty";
}

void HttpWorkerDevices::CheckItemObject(json &response, const json &object,
                                        const std::string &key) {
    // Once this passes, the key is known to exist, which the const lookup below relies on.
    CheckItemEmpty(response, object, key);
    if (!IsResponseOK(response)) return;
    if (!object[key].is_object()) response["message"] = "JSON Error: " + key + " must be object";
}

void HttpWorkerDevices::CheckItemStr(json &response, const json &object, const std::string &key) {
    CheckItemEmpty(response, object, key);
    if (!IsResponseOK(response)) return;
    if (GetStr(object, key, "").empty()) response["message"] = "JSON Error: " + key + " is empty";
}

void HttpWorkerDevices::CheckItemInteger(json &response, const json &object,
                                         const std::string &key) {
    CheckItemEmpty(response, object, key);
    if (!IsResponseOK(response)) return;
    // The JSON type itself must be an integer: the text "4" and the number 4.0 are both refused.
    if (!object[key].is_number_integer())
        response["message"] = "JSON Error: " + key + " must be integer";
}

json HttpWorkerDevices::doRequest(const json &request) {
    if (GetStr(request, "token", "").empty()) return InitResponse("token is empty");
    json response = InitResponseOK();
    CheckItemInteger(response, request, "status");
    CheckItemStr(response, request, "userId");
    CheckItemObject(response, request, "clientVersion");
    CheckItemObject(response, request, "deviceInfo");
    CheckItemObject(response, request, "deviceOSInfo");
    // The checks below index into the three sections through a const reference, which needs each
    // of them to be present, so a failure has to end here.
    if (!IsResponseOK(response)) return response;

    const json &client = request["clientVersion"];
    // Either app key calls for both: a client section with appVersion "2.0" alone fails with "JSON
    // Error: appBuildNumber is empty".
    if (client.contains("appBuildNumber") || client.contains("appVersion")) {
        CheckItemInteger(response, client, "appBuildNumber");
        CheckItemStr(response, client, "appVersion");
    }
    CheckItemInteger(response, client, "cliBuildNumber");
    CheckItemStr(response, client, "cliVersion");
    CheckItemStr(response, request["deviceInfo"], "deviceId");
    CheckItemStr(response, request["deviceInfo"], "deviceName");
    CheckItemStr(response, request["deviceOSInfo"], "deviceOSName");
    CheckItemInteger(response, request["deviceOSInfo"], "deviceOSType");
    CheckItemStr(response, request["deviceOSInfo"], "deviceOSVersion");
    if (!IsResponseOK(response)) return response;
    // The base method is named outright. A plain virtual call would come back to Request below and
    // complete and check the report without end.
    return HttpWorker::Request(request);
}

json HttpWorkerDevices::Request(const json &request) {
    return doRequest(fillSysInfo(request));
}

std::string HttpWorkerDevices::GetUserToken(const json &request) {
    return GetStr(request, "token", "");
}

json HttpWorkerDevices::CliSaveDevices(int64_t status, json &reply) {
    const User user = Session::GetUser();
    // With -1 and "" the report carries the library's own build number and version and no app's.
    json body = MakeRequest(status, user.userId, user.token, -1, "");
    // Any non-empty text serves here, as fillSysInfo drops an empty one when it rebuilds the body.
    body["forwardByCli"] = "placeholder";
    HttpWorkerDevices cloud;
    json answer = cloud.Request(body);
    // A failed report leaves `reply` untouched; the caller learns of the failure from the returned
    // answer.
    if (IsResponseOK(answer) && reply.is_object()) reply["deviceStatus"] = status;
    return answer;
}

json HttpWorkerDevicesD::Request(const json &request) {
    // Calls the base directly, so this process neither adds its machine's values nor checks the
    // body.
    return HttpWorker::Request(request);
}

json HttpWorkerDevicesD::SaveDevices(int64_t status, const std::string &userId,
                                     const std::string &token, int64_t appBuildNumber,
                                     const std::string &appVersion, const std::string &deviceId,
                                     const std::string &deviceName, int64_t deviceOSType,
                                     const std::string &deviceOSName,
                                     const std::string &deviceOSVersion) {
    // The device values are laid flat beside the short form. In fillSysInfo an empty text or a
    // type of 0 lets the machine's value stand.
    json body = MakeRequest(status, userId, token, appBuildNumber, appVersion);
    body["deviceId"] = deviceId;
    body["deviceName"] = deviceName;
    body["deviceOSType"] = deviceOSType;
    body["deviceOSName"] = deviceOSName;
    body["deviceOSVersion"] = deviceOSVersion;
    HttpWorkerDevicesD twin;
    return twin.Request(body);
}

}  // namespace zelvor
