#include "v1/http_worker_mocks.h"

#include <cstdio>

namespace zelvor {

namespace {

constexpr const char *kMockVerificationCode = "570239";

json CodeCheck(const json &request, const char *error) {
    json override = MockLocalData::GetMockJson();
    if (!override.is_null() && !override.empty()) return override;
    return InitResponse(GetStr(request, "verificationCode", "") == kMockVerificationCode ? "success"
                                                                                         : error);
}

json CodeSend(const json &request, const char *flag, const char *error) {
    json override = MockLocalData::GetMockJson();
    if (!override.is_null() && !override.empty()) return override;
    return InitResponse(GetBool(request, flag, false) ? error : "success");
}

}  // namespace

std::string MockLocalData::mock_json_;
std::mutex MockLocalData::mutex_;

json MockLocalData::GetMockJson() {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        text.swap(mock_json_);
    }
    if (text.empty()) return nullptr;
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        std::printf("ERROR JSON ------------------------------------> \n%s\n", text.c_str());
        return nullptr;
    }
    return parsed;
}

json HttpWorkerDevicesMock::Response(const json &request) {
    json override = MockLocalData::GetMockJson();
    if (!override.is_null() && !override.empty()) return override;
    json response = InitResponseOK();
    response["request"] = request;
    response["forwardByCli"] = GetStr(request, "forwardByCli", "");
    int status = GetInt(request, "status", 0);
    if (status == 401 || status == 403) response["sessionTimeout"] = "placeholder";
    httplib::Headers headers = MakeHeaders(request);
    auto header = [&headers](const char *name) {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    };
    response["X-Client-Type"] = header("X-Client-Type");
    response["X-Device-Id"] = header("X-Device-Id");
    return response;
}

json HttpWorkerSmsSendMock::Response(const json &request) {
    return CodeSend(request, "sendSmsError", "Failed to send SMS verification codes");
}

json HttpWorkerEmailSendMock::Response(const json &request) {
    return CodeSend(request, "sendEmailError", "Failed to send email verification codes");
}

json HttpWorkerEmailCheckMock::Response(const json &request) {
    return CodeCheck(request, "Email code error");
}

json HttpWorkerSmsCheckMock::Response(const json &request) {
    return CodeCheck(request, "Sms code error");
}

json HttpWorkerAppCheckMock::Response(const json &request) {
    return CodeCheck(request, "App code error");
}

json HttpWorkerSaveNodeMapMock::Response(const json &request) {
    json saved = request;
    RemoveJsonKey(saved, "networkId");
    json response = InitResponseOK();
    response["jsonSaved"] = saved;
    return response;
}

WorkerList MakeMockWorkers() {
    return {
        std::make_shared<HttpWorkerDevicesMock>(),     std::make_shared<HttpWorkerSmsSendMock>(),
        std::make_shared<HttpWorkerEmailSendMock>(),   std::make_shared<HttpWorkerSmsCheckMock>(),
        std::make_shared<HttpWorkerEmailCheckMock>(),  std::make_shared<HttpWorkerAppCheckMock>(),
        std::make_shared<HttpWorkerSaveNodeMapMock>(),
    };
}

}  // namespace zelvor
