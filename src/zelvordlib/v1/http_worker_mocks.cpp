/*
 * Stands in for the cloud in tests, answering sign-in, sign-out, account switch, device report and
 * code requests from a table of made-up users and sample files. A test can plant one override
 * through MockLocalData; the next mock that answers takes it and returns it in place of its normal
 * reply. The login mock builds its user table on construction, and the sign-out and switch mocks
 * build a fresh one for each lookup. The override and the recorded device requests are static and
 * mutex-guarded, so they are shared by every worker instance and outlive any one of them.
 */
#include "v1/http_worker_mocks.h"

#include <cstdio>

#include "misc_util.h"
#include "user_data.h"

namespace zelvor {

namespace {

// The e-mail, SMS and app checks all accept this one code, through CodeCheck.
constexpr const char *kMockVerificationCode = "570239";
// The password of the numbered and the special mock users.
constexpr const char *kMockPassword = "318";
constexpr const char *kMockTokenPrefix = "mock-token-";
constexpr const char *kMockAccessKeyId = "vortexNibs_plank4";

// A sample file beside the library, read each time; null when missing or not JSON.
json ReadSample(const std::string &path) {
    // With exceptions turned off, parse returns a discarded value for bad input; it is turned into
    // null so that callers can use ordinary type tests.
    json parsed = json::parse(ReadFile(path), nullptr, false);
    return parsed.is_discarded() ? json() : parsed;
}

// The override a test set for the next mock answer, or null.
json TakeOverride() {
    // Reading the override also uses it up: a planted {} is consumed here, yet the mock goes on to
    // its normal answer.
    json override = MockLocalData::GetMockJson();
    return !override.is_null() && !override.empty() ? override : json();
}

// The stored reply of `email` in a freshly built user table, or null.
json StoredReply(const std::string &email) {
    // Copies the map, because the login mock is a temporary that is gone after this statement.
    // Building it reads the sample files again.
    std::map<std::string, json> users = HttpWorkerLoginMock().GetUsers();
    auto it = users.find(email);
    return it == users.end() ? json() : it->second;
}

json CodeCheck(const json &request, const char *error) {
    json override = MockLocalData::GetMockJson();
    if (!override.is_null() && !override.empty()) return override;
    // A request without a code yields "", which does not match and gives the error.
    return InitResponse(GetStr(request, "verificationCode", "") == kMockVerificationCode ? "success"
                                                                                         : error);
}

json CodeSend(const json &request, const char *flag, const char *error) {
    json override = MockLocalData::GetMockJson();
    if (!override.is_null() && !override.empty()) return override;
    // The caller names the flag, so a test forces a failed send by setting, for example,
    // sendSmsError to true.
    return InitResponse(GetBool(request, flag, false) ? error : "success");
}

}  // namespace

// One slot for the whole process: planting an override affects whichever mock answers next, not a
// particular one.
std::string MockLocalData::mock_json_;
std::mutex MockLocalData::mutex_;

json MockLocalData::GetMockJson() {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Taking and clearing are one step under the lock, so two threads cannot both get the same
        // override. Parsing waits until the lock is released.
        text.swap(mock_json_);
    }
    if (text.empty()) return nullptr;
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        // Text that is not JSON is printed and dropped; the mock then gives its normal answer.
        std::printf("ERROR JSON ------------------------------------> \n%s\n", text.c_str());
        return nullptr;
    }
    return parsed;
}

HttpWorkerLoginMock::HttpWorkerLoginMock() {
    json sample = ReadSample(GetWebServerFile("users/login/request.json"));
    MakeResponse(GetStr(sample, "email", ""), GetStr(sample, "password", ""),
                 GetStr(sample, "userId", ""));
    MakeResponse("jex", "kiv582", "jex");
    MakeResponse("velm", "dorum417", "velm");
    MakeResponse("vesk", "pev294", "vesk");
    for (int i = 1; i <= 6; ++i) {
        // The id is "u00" plus the number, so user3 gets u003; user100 below follows the same
        // pattern with u00100.
        MakeResponse("user" + std::to_string(i), kMockPassword, "u00" + std::to_string(i));
    }
    MakeResponse("user100", kMockPassword, "u00100");
    MakeResponse("user101", kMockPassword, "u00101");
    // The empty user id does no harm to these two, because MakeResponse replaces their whole reply
    // with one read from a login.json file.
    MakeResponse("10@networks", kMockPassword, "");
    MakeResponse("proxyconf@networkconf", kMockPassword, "");
}

void HttpWorkerLoginMock::MakeResponse(const std::string &email, const std::string &password,
                                       const std::string &userId) {
    json reply = ReadSample(GetWebServerFile("users/login/response.json"));
    // Without a sample file the reply starts as a bare success envelope, and the fields below are
    // added to it.
    if (!reply.is_object()) reply = InitResponseOK();
    // Kept at the top level of the stored reply, outside "data", which is where Response looks
    // when it compares passwords.
    reply["password"] = password;
    json sample = ReadSample(GetWebServerFile("users/login/request.json"));
    // The sample's own user keeps the file's data as it is; other users get theirs rewritten.
    if (email != GetStr(sample, "email", "")) {
        json data = GetJson(reply, "data");
        if (!data.is_object()) data = json::object();
        // For user1 this gives "acc" + "u001" = "accu001", the same id as the first of its
        // accounts below, so the active account is one of those listed.
        data["accountId"] = "acc" + userId;
        data["userId"] = userId;
        data["email"] = email;
        data["token"] = kMockTokenPrefix + userId;
        json &accounts = data["accounts"];
        // The rewrite below fills two accounts; a thinner sample gets them made.
        if (!accounts.is_array()) accounts = json::array();
        while (accounts.size() < 2) accounts.push_back(json::object());
        accounts[0]["email"] = email;
        accounts[0]["accountId"] = email + "_account";
        accounts[1]["accountId"] = email + "2_account";
        // user1 and user2 mirror each other: one lists accu001 then accu002, the other the
        // reverse, so both can switch between the same two accounts. Another user such as user3
        // gets user3_account and user32_account.
        if (email == "user1") {
            accounts[0]["accountId"] = "accu001";
            accounts[0]["accountName"] = "user1's team";
            accounts[1]["accountId"] = "accu002";
            accounts[1]["email"] = "user2";
            accounts[1]["accountName"] = "";
        } else if (email == "user2") {
            accounts[0]["accountId"] = "accu002";
            accounts[1]["accountId"] = "accu001";
            accounts[1]["email"] = "user1";
        } else {
            accounts[1]["email"] = email + "2";
        }
        // accounts is a reference into data, so this copy has to come after the edits above, or
        // they would be missing from the reply.
        reply["data"] = data;
    }
    const std::string special = email == "proxyconf@networkconf" ? "proxyconf"
                                : email == "10@networks"         ? "10networks"
                                                                 : "";
    if (!special.empty()) {
        reply = ReadSample(GetWorkingDirectory() + "zelvor-proto/" + special + "/login.json");
        if (!reply.is_object()) reply = InitResponseOK();
        // Set again because the reply, with the password stored earlier, has just been replaced as
        // a whole.
        reply["password"] = password;
    }
    users_[email] = reply;
}

json HttpWorkerLoginMock::Response(const json &request) {
    json override = TakeOverride();
    if (!override.is_null()) return override;
    auto it = users_.find(GetStr(request, "email", ""));
    if (it == users_.end()) return InitResponse("User not found");
    if (GetStr(it->second, "password", "") != GetStr(request, "password", "")) {
        return InitResponse("[Server message]");
    }
    json reply = it->second;
    // The flags pass through a User so that its own rule decides whether codes are owed. If so,
    // the message is no longer "success", and this is the case doResponseInner turns into a
    // sign-in with pending steps.
    if (request.contains("accessCode")) {
        User user;
        from_json(GetJson(reply, "data"), user);
        user.accessCode = GetStr(request, "accessCode", "");
        user.emailAuthEnabled = GetBool(request, "emailAuthEnabled", false);
        user.appAuthEnabled = GetBool(request, "appAuthEnabled", false);
        user.smsAuthEnabled = GetBool(request, "smsAuthEnabled", false);
        user.appAuthPending = GetBool(request, "appAuthPending", false);
        user.smsAuthPending = GetBool(request, "smsAuthPending", false);
        json data;
        to_json(data, user);
        reply["data"] = data;
        if (user.IsUnfulfilledMfaWhenLogin()) reply["message"] = "Unfulfilled MFA authentication";
    }
    return reply;
}

HttpWorkerLoginMockV2::HttpWorkerLoginMockV2() {
    SetVersion("v2");
    // The base constructor has already filled the table, so this user is added to the same set and
    // replaces nobody.
    MakeResponse("taln", "raf736", "taln");
}

HttpWorkerLoginByAccessKeyIdDMock::HttpWorkerLoginByAccessKeyIdDMock() {
    url_ = "/accounts/users/login-by-access-key-id";
}

json HttpWorkerLoginByAccessKeyIdDMock::Response(const json &request) {
    json override = TakeOverride();
    if (!override.is_null()) return override;
    if (GetStr(request, "accessKeyId", "") != kMockAccessKeyId) {
        return InitResponse("accessKeyId error");
    }
    // The key alone selects user1 and no password is compared. at() throws if the user is missing,
    // so the constructor has to keep creating it.
    return GetUsers().at("user1");
}

HttpWorkerLoginByAccessCodeMock::HttpWorkerLoginByAccessCodeMock() {
    url_ = "/accounts/users/login-by-access-code";
}

json HttpWorkerLoginByAccessCodeMock::Response(const json &request) {
    json override = TakeOverride();
    if (!override.is_null()) return override;
    json reply = GetUsers().at("user3");
    // The codes are echoed, "" for a missing one, so a test can see what the daemon sent.
    for (const char *key : {"accessCode", "appAuthCode", "smsAuthCode", "emailAuthCode"}) {
        reply[key] = GetStr(request, key, "");
    }
    return reply;
}

json HttpWorkerLogoutMock::Response(const json &request) {
    json override = TakeOverride();
    if (!override.is_null()) return override;
    return InitResponse(StoredReply(GetStr(request, "email", "")).is_null() ? "User not found"
                                                                            : "success");
}

json HttpWorkerSwitchAccountMock::Response(const json &request) {
    json override = TakeOverride();
    if (!override.is_null()) return override;
    const std::string accountId = GetStr(request, "switchToAccountId", "");
    json reply = StoredReply(GetStr(request, "email", ""));
    // An unknown e-mail leaves reply null; the non-const operator[] then creates the objects it
    // needs, so the switch still succeeds for such a user.
    reply["data"]["accountId"] = accountId;
    reply["switchToAccountId"] = accountId;
    reply["message"] = "success";
    reply["succeeded"] = true;
    reply["code"] = 200000000;
    return reply;
}

std::mutex HttpWorkerDevicesMock::receivedMutex_;
std::vector<json> HttpWorkerDevicesMock::received_;

std::vector<json> HttpWorkerDevicesMock::Received() {
    std::lock_guard<std::mutex> guard(receivedMutex_);
    return received_;
}

void HttpWorkerDevicesMock::ClearReceived() {
    std::lock_guard<std::mutex> guard(receivedMutex_);
    received_.clear();
}

json HttpWorkerDevicesMock::Response(const json &request) {
    {
        std::lock_guard<std::mutex> guard(receivedMutex_);
        // Recorded before the override is looked at, so requests answered by an override are kept
        // as well.
        received_.push_back(request);
    }
    json override = MockLocalData::GetMockJson();
    if (!override.is_null() && !override.empty()) return override;
    json response = InitResponseOK();
    response["request"] = request;
    response["forwardByCli"] = GetStr(request, "forwardByCli", "");
    int status = GetInt(request, "status", 0);
    // A test asks for an expired session by sending 401 or 403 as "status". A non-empty
    // sessionTimeout is the sign HttpWorkerList::Request looks for in a reply.
    if (status == 401 || status == 403) response["sessionTimeout"] = "placeholder";
    httplib::Headers headers = MakeHeaders(request);
    // Finds a header or gives "", so that the reply shows which client headers MakeHeaders built
    // for this request.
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
    // Works on a copy, since the request is const; jsonSaved then shows the request without its
    // networkId.
    json saved = request;
    RemoveJsonKey(saved, "networkId");
    json response = InitResponseOK();
    response["jsonSaved"] = saved;
    return response;
}

// Creates new workers on every call, while the override and the recorded device requests carry
// over between lists. The v2 login mock is not included, so a test that needs it has to add it.
WorkerList MakeMockWorkers() {
    return {
        std::make_shared<HttpWorkerLoginMock>(),
        std::make_shared<HttpWorkerLogoutMock>(),
        std::make_shared<HttpWorkerListMock>(),
        std::make_shared<HttpWorkerRegisterMemberMock>(),
        std::make_shared<HttpWorkerHotUpdateMock>(),
        std::make_shared<HttpWorkerDevicesMock>(),
        std::make_shared<HttpWorkerSwitchAccountMock>(),
        std::make_shared<HttpWorkerLoginByAccessKeyIdDMock>(),
        std::make_shared<HttpWorkerLoginByAccessCodeMock>(),
        std::make_shared<HttpWorkerSmsSendMock>(),
        std::make_shared<HttpWorkerEmailSendMock>(),
        std::make_shared<HttpWorkerSmsCheckMock>(),
        std::make_shared<HttpWorkerEmailCheckMock>(),
        std::make_shared<HttpWorkerAppCheckMock>(),
        std::make_shared<HttpWorkerSaveNodeMapMock>(),
    };
}

}  // namespace zelvor
