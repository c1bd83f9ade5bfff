// The C exports: the desktop program's twelve calls, the command-line family and the host
// utilities. Each is a thin client of the daemon inside the frame of zelvord_api_imp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "api_session.h"
#include "in_process_host.h"
#include "local_data.h"
#include "log.h"
#include "misc_util.h"
#include "v1/http_worker_devices.h"
#include "v1/http_worker_list.h"
#include "v1/http_worker_register_member.h"
#include "v1/http_worker_status.h"
#include "zelvord_api_imp.h"
#include "zelvord_facade.h"

// Turns C calls into JSON work for the daemon and writes the answer as text into the caller's
// buffer. Pointer arguments are first copied to strings through Arg; the frame then prepares the
// environment, logs the call and runs the work, and Finish logs the result and writes it. Three
// answers of varying length come with a Size call, which remembers a length under the export's
// name and its argument; the writing call looks its capacity up under the same pair, so the Size
// call belongs before it, with the same text. The command-line exports go through ZelvordApiImp
// instead of this frame.
extern "C" int check_interface_status(uint64_t vynid, int *out);

using namespace zelvor;

namespace {

// The frame of the writing exports: preparation, the call log lines, the work inside the
// catch-all (or the preparation's failure), the result lines and the copy into the buffer.
json FrameAnswer(const std::vector<std::string> &logLines, const std::function<json()> &work) {
    // Preparation comes before the first log line. Its outcome is not looked at here: the call is
    // logged either way, and PreparedWork gives the failure as the answer.
    InitEnvNotZelvord();
    for (const auto &line : logLines) LogApp(line);
    return PreparedWork(work);
}

// For exports whose answer is final once the work ends. Those that still change the JSON
// afterwards, or ignore it, call FrameAnswer directly.
std::string Frame(const std::vector<std::string> &logLines, const std::function<json()> &work) {
    return ResultText(FrameAnswer(logLines, work));
}

// A registration answers whether keys were made on every road, a failed one too.
json WithKeysFlag(json result) {
    // A null, a text or an array cannot carry the flag as a named field: a null would turn into an
    // object holding nothing else, and an array would throw. Such a result becomes an error
    // envelope first.
    if (!result.is_object()) result = InitResponse("Nullptr error");
    // A flag already set by the work is kept; only an answer without one gets false.
    if (!result.contains("haveKeysCreated")) result["haveKeysCreated"] = false;
    return result;
}

// Callers with a paired Size export pass the remembered capacity; the others take the fixed
// default.
void Finish(char *out, const std::string &text,
            std::optional<size_t> capacity = kResultBufferBytes) {
    LogApp("returnMessage = ");
    // Only the logged copy is masked. The caller's buffer gets the text in full.
    LogApp(MaskedText(text));
    WriteMeasured(out, text, capacity);
}

// Atomic, so that it can be set on one thread while ReadFileContent loads it on another. Null
// means that no hook runs.
std::atomic<void (*)()> readFileContentSeam{nullptr};

}  // namespace

namespace zelvor {
// The hook runs inside ReadFileContent after the file's length is taken and before its first byte
// is read, so it can change the file in just that gap. Passing null removes it.
void SetReadFileContentSeam(void (*seam)()) {
    readFileContentSeam = seam;
}
}  // namespace zelvor

json GetNetworkQueryParamsJson(const char *userIdText);
json ListConnectedJson(const char *userIdText);

// Shared by the writing export and its Size partner, so both build their text the same way. Each
// call asks the daemon again, so the answer may change between measuring and writing.
json GetNetworkQueryParamsJson(const char *userIdText) {
    std::string userId = Arg(userIdText);
    InitEnvNotZelvord();
    LogApp("GetNetworkQueryParams:");
    LogApp("userId = " + userId);
    return PreparedWork([&] {
        // Checked inside the work, so a failed preparation is reported ahead of an empty id.
        if (userId.empty()) return InitResponse("UserId is empty");
        HttpWorkerNetworkQueryParamsD worker;
        return worker.RequestVectorEx({userId});
    });
}

// Unlike the query above, an empty user id is not refused here but handed on as it is.
json ListConnectedJson(const char *userIdText) {
    std::string userId = Arg(userIdText);
    InitEnvNotZelvord();
    LogApp("ListConnected:");
    LogApp("userId = " + userId);
    return PreparedWork([&] { return ListConnectedJsonD(userId); });
}

extern "C" {

// The vynid is logged and passed on unchecked, negative values included.
ZELVOR_EXPORT void IsConnected(char *out, const char *userIdText, int32_t vynid) {
    std::string userId = Arg(userIdText);
    Finish(out, Frame({"IsConnected:", "userId = " + userId, "vynid = " + std::to_string(vynid)},
                      [&] { return IsConnectedJsonD(vynid, userId); }));
}

ZELVOR_EXPORT void Disconnect(char *out, const char *userIdText, int32_t vynid) {
    std::string userId = Arg(userIdText);
    Finish(out, Frame({"Disconnect:", "userId = " + userId, "vynid = " + std::to_string(vynid)},
                      [&] { return DisconnectNoLoginJsonD(vynid, userId); }));
}

ZELVOR_EXPORT int32_t Connect(char *out, const char *connectJsonText, const char *userIdText,
                              const char *accountIdText, const char *tokenText) {
    std::string connectJson = Arg(connectJsonText), userId = Arg(userIdText),
                accountId = Arg(accountIdText), token = Arg(tokenText);
    // Stays -1 when the preparation fails, the work throws before the assignment below, or the
    // answer has no "vynid" field, so the caller can tell these cases from the return value alone.
    int32_t vynid = -1;
    std::string text =
        Frame({"Connect:", "jsonData = " + MaskedText(connectJson), "userId = " + userId,
               "accountId = " + accountId, "token = ***"},
              [&] {
                  // The vynid leaves by the return value and not in the text: an answer with
                  // "vynid" set to "12" makes the export return 12 and is written without that
                  // field. It has to be read before it is erased.
                  json answer = ConnectNoLoginJsonD(connectJson, userId, accountId, token);
                  if (answer.is_object() && answer.contains("vynid")) {
                      vynid = static_cast<int32_t>(str2long(GetStr(answer, "vynid", ""), 0));
                      answer.erase("vynid");
                  }
                  return answer;
              });
    LogApp("return value = " + std::to_string(vynid));
    Finish(out, text);
    return vynid;
}

ZELVOR_EXPORT void CanConnect(char *out, const char *networkJsonText, const char *userIdText,
                              const char *accountIdText) {
    std::string networkJson = Arg(networkJsonText), userId = Arg(userIdText),
                accountId = Arg(accountIdText);
    Finish(out,
           Frame({"CanConnect:", "jsonData = " + MaskedText(networkJson), "userId = " + userId,
                  "accountId = " + accountId},
                 [&] {
                     // Takes the same road as Connect, with the fixed word "CanConnect" in the
                     // token's place, which is why this export has no token parameter.
                     json answer =
                         ConnectNoLoginJsonD(networkJson, userId, accountId, "CanConnect");
                     // The case is recognised by the exact wording of the message, so a change to
                     // that text where it is made must be repeated here, or the code is no longer
                     // set. Other answers pass unchanged.
                     if (GetStr(answer, "message", "") == "No userId for the connecting network")
                         answer["code"] = 200000001;
                     return answer;
                 }));
}

ZELVOR_EXPORT void SaveDevices(char *out, const char *statusText, const char *appVersionText,
                               const char *appBuildNumberText, const char *accountIdText,
                               const char *userIdText, const char *tokenText,
                               const char *deviceIdText, const char *deviceNameText,
                               const char *deviceOSTypeText, const char *deviceOSNameText,
                               const char *deviceOSVersionText) {
    // Read once, so that the choice of arguments to read and the shape of the answer below follow
    // the same mode.
    const bool mobile = IsUsingAndroidParameters();
    int64_t status = str2long(Arg(statusText), 2);
    std::string appVersion = Arg(appVersionText), accountId = Arg(accountIdText),
                userId = Arg(userIdText), token = Arg(tokenText);
    int64_t appBuildNumber = str2long(Arg(appBuildNumberText), 0);
    // Outside the test mode the trailing device arguments may not even be passed.
    std::string deviceId = mobile ? Arg(deviceIdText) : "";
    // The conditional keeps Arg from touching the parameter at all outside the test mode; calling
    // Arg first and dropping its result later would already read an argument that was not passed.
    std::string deviceName = mobile ? Arg(deviceNameText) : "";
    int64_t deviceOSType = mobile ? str2long(Arg(deviceOSTypeText), 0) : 0;
    std::string deviceOSName = mobile ? Arg(deviceOSNameText) : "";
    std::string deviceOSVersion = mobile ? Arg(deviceOSVersionText) : "";
    Finish(out,
           Frame({"SaveDevices:", "appVersion = " + appVersion,
                  "appBuildNumber = " + std::to_string(appBuildNumber), "accountId = " + accountId,
                  "userId = " + userId, "token = ***", "deviceId = " + deviceId,
                  "deviceName = " + deviceName, "deviceOSType = " + std::to_string(deviceOSType),
                  "deviceOSName = " + deviceOSName, "deviceOSVersion = " + deviceOSVersion},
                 [&] {
                     // The account id is required and logged, but it is not among the fields sent
                     // below.
                     if (accountId.empty()) return InitResponse("accountId is empty");
                     HttpWorkerDevicesD worker;
                     // The five device fields are sent in both modes; outside the test mode they
                     // carry empty texts and a type of 0.
                     json answer = worker.Request(json{{"appBuildNumber", appBuildNumber},
                                                       {"appVersion", appVersion},
                                                       {"status", status},
                                                       {"userId", userId},
                                                       {"token", token},
                                                       {"deviceId", deviceId},
                                                       {"deviceName", deviceName},
                                                       {"deviceOSType", deviceOSType},
                                                       {"deviceOSName", deviceOSName},
                                                       {"deviceOSVersion", deviceOSVersion}});
                     // The "request" field stays in the answer only in the test mode. The object
                     // check is needed because erasing by name throws on other JSON kinds.
                     if (!mobile && answer.is_object()) answer.erase("request");
                     return answer;
                 }));
}

ZELVOR_EXPORT void GetSysInfo(char *out) {
    // Only the daemon's answer gives the information; every failure (the preparation's, the
    // exchange's, an exception) writes null, which the desktop program reads as none, where it
    // would take an error envelope for the device's information.
    json info;
    // The frame's own return value is dropped on purpose. Only the captured variable counts, and
    // it is assigned after the exchange has returned, so an exception or a skipped run leaves it
    // null.
    FrameAnswer({"GetSysInfo:"}, [&info] {
        HttpWorkerSysInfoD worker;
        info = GetJson(worker.RequestVectorEx({}), "sysInfo");
        return info;
    });
    Finish(out, ResultText(info));
}

ZELVOR_EXPORT void GetNetworkQueryParams(char *out, const char *userIdText) {
    std::string userId = Arg(userIdText);
    std::string text = ResultText(GetNetworkQueryParamsJson(userIdText));
    // The name and user id must match those used by GetNetworkQueryParamsSize, otherwise the
    // remembered length is not found.
    Finish(out, text, MeasuredCapacity("GetNetworkQueryParams", userId));
}

ZELVOR_EXPORT int32_t GetNetworkQueryParamsSize(const char *userIdText) {
    std::string text = ResultText(GetNetworkQueryParamsJson(userIdText));
    RememberMeasured("GetNetworkQueryParams", Arg(userIdText), text.size());
    // Counts the bytes of the text without its terminating zero: an answer of "{}" gives 2.
    return static_cast<int32_t>(text.size());
}

// The user id comes first and the buffer second here, the reverse of GetNetworkQueryParams.
// Swapping them to match would break callers of the C interface.
ZELVOR_EXPORT void ListConnected(const char *userIdText, char *out) {
    std::string text = ResultText(ListConnectedJson(userIdText));
    Finish(out, text, MeasuredCapacity("ListConnected", Arg(userIdText)));
}

ZELVOR_EXPORT int32_t ListConnectedSize(const char *userIdText) {
    std::string text = ResultText(ListConnectedJson(userIdText));
    // Remembered under the writing export's name, not this function's own, as that is what
    // ListConnected looks up.
    RememberMeasured("ListConnected", Arg(userIdText), text.size());
    return static_cast<int32_t>(text.size());
}

ZELVOR_EXPORT void RegisterMember(char *out, const char *replyText, const char *userIdText,
                                  const char *tokenText, const char *deviceIdText) {
    const bool mobile = IsUsingAndroidParameters();
    std::string reply = Arg(replyText), userId = Arg(userIdText), token = Arg(tokenText);
    std::string deviceId = mobile ? Arg(deviceIdText) : "";
    json registered =
        FrameAnswer({"RegisterMember:", "queryNetworkResponseJson = " + MaskedText(reply),
                     "userId = " + userId, "token = ***", "deviceId4Mobile = " + deviceId},
                    [&] {
                        HttpWorkerList list;
                        // The caller hands in the reply of an earlier network query. It is checked
                        // before anything is sent, and a reply that is not OK becomes the result
                        // without asking the daemon.
                        json checked = list.checkResponse(reply, false);
                        json result;
                        if (!IsResponseOK(checked)) {
                            result = checked;
                        } else {
                            json data = GetJson(checked, "data");
                            json body = checked;
                            // Two shapes of reply are accepted. With data of {"networkConf": [a,
                            // b]} a fresh OK envelope is built whose data is [a, b], and the other
                            // fields are dropped; without that field the checked reply is sent
                            // whole.
                            if (data.is_object() && data.contains("networkConf")) {
                                body = InitResponseOK();
                                body["data"] = data["networkConf"];
                            }
                            // Added after the body is chosen, because the rebuild above would
                            // discard them.
                            body["userId"] = userId;
                            body["token"] = token;
                            body["deviceId"] = deviceId;
                            HttpWorkerRegisterMemberD worker;
                            json answer = worker.Request(body);
                            LogApp("ResponseRegisterMember = " + MaskedText(answer.dump()));
                            if (IsResponseOK(answer)) {
                                // Success is answered with a new envelope, so the daemon's other
                                // fields do not reach the caller; a failure is passed on as it
                                // came.
                                result = InitResponseOK();
                                // The meaning is inverted: NoEmptyKeys true in the daemon's answer
                                // becomes haveKeysCreated false.
                                result["haveKeysCreated"] = !GetBool(answer, "NoEmptyKeys", false);
                                if (mobile) result["deviceId"] = GetStr(answer, "deviceId", "");
                            } else {
                                result = answer;
                            }
                        }
                        return result;
                    });
    // The flag is added outside the frame, so that failures of the preparation and exceptions get
    // it too. The capacity is looked up by the whole reply text, which must equal the one given to
    // RegisterMemberSize.
    Finish(out, ResultText(WithKeysFlag(registered)), MeasuredCapacity("RegisterMember", reply));
}

// Registers nothing and does not call the register worker: it builds an answer of the expected
// shape from the reply and measures that.
ZELVOR_EXPORT int32_t RegisterMemberSize(const char *replyText) {
    std::string reply = Arg(replyText);
    InitEnvNotZelvord();
    LogApp("queryNetworkResponseJson = " + MaskedText(reply));
    // The registration's own answer is measured even when the preparation failed (the TLS
    // material missing): the material may be there by the time of the registration, whose
    // answer must fit the caller's buffer as well as the failure would.
    const auto measure = [&] {
        HttpWorkerList list;
        json checked = list.checkResponse(reply, false);
        if (!IsResponseOK(checked)) return checked;
        json data = GetJson(checked, "data");
        if (data.is_object() && data.contains("networkConf")) data = data["networkConf"];
        // One key entry is made per element: an array of 3 gives 3, an object gives its number of
        // members, null gives 0 and a single plain value 1.
        size_t n = data.is_array() || data.is_object() ? data.size() : data.is_null() ? 0 : 1;
        // What counts in these values is their length, not their content: 64 characters for a key,
        // 18 for an id.
        json key = {{"channelPublicKey", std::string(64, 'a')},
                    {"ckcPublicKey", std::string(64, 'a')},
                    {"networkId", std::string(18, '1')}};
        return json{{"deviceId", "00000000-0000-0000-0000-000000000000"},
                    {"forwardByCli", "placeholder"},
                    {"keys", json(std::vector<json>(n, key))},
                    {"userId", std::string(18, '1')}};
    };
    // Run without PreparedWork, so this length is known even when the preparation failed.
    const json registration = CatchAll(measure);
    size_t length = 0;
    // The second candidate is the preparation's failure if there was one, otherwise the same
    // registration again. The longer text decides. The copy by value is needed because the list's
    // elements are const.
    for (json result : {registration, PreparedWork([&] { return registration; })}) {
        // Measured with false, which is one character longer than true.
        if (result.is_object()) result["haveKeysCreated"] = false;
        length = std::max(length, ResultText(result).size());
    }
    RememberMeasured("RegisterMember", reply, length);
    return static_cast<int32_t>(length);
}

// Host and utility exports.

ZELVOR_EXPORT void MakeKeys(char *publicKeyOut, char *privateKeyOut) {
    InitEnvNotZelvord();
    LogApp("MakeKeys:");
    NodeKeys keys = LocalData::MakeKeys("", "");
    // The public key is logged in full, while the private key's line shows a fixed mask.
    LogApp("pubicKey = " + keys.channelPublicKey);
    LogApp("privateKey = ***");
    // The contract: 65 and 129 bytes.
    WriteResult(publicKeyOut, keys.channelPublicKey, 65);
    WriteResult(privateKeyOut, keys.channelPrivateKey, 129);
}

ZELVOR_EXPORT int32_t CheckInterfaceStatus(int32_t vynid) {
    InitEnvNotZelvord();
    LogApp("CheckInterfaceStatus:");
    int up = 0;
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615. A failed
    // query counts as down, whatever it left in the variable.
    if (vynid < 0 || check_interface_status(static_cast<uint64_t>(vynid), &up) != 0) up = 0;
    // Only exactly 1 counts as up, so the caller cannot tell a failed query from an interface that
    // is down.
    int32_t status = up == 1 ? 1 : 0;
    LogApp("status = " + std::to_string(status));
    return status;
}

// Works without the frame: nothing is prepared or logged here, and the caller is not told whether
// the write succeeded.
ZELVOR_EXPORT void SaveFileContent(const char *path, const char *content) {
    SaveFile(Arg(path), Arg(content));
}

ZELVOR_EXPORT void ReadFileContent(char *out, const char *path) {
    if (!out) return;
    // The caller sized the buffer from the file's length it measured. The length is taken once,
    // from the descriptor that is read, and no byte past it is read, so a file that grows
    // while it is read is cut to that length. A file that grew between the caller's
    // measurement and this call no rule here can keep inside the buffer: the caller must not
    // let that happen. What is not a plain file reads as an empty text, like a file that cannot
    // be opened (and the open never waits on a pipe).
    std::string text;
    const int fd = ::open(Arg(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        struct stat st {};
        // A file that reports a length of 0 is not read at all and gives an empty text.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            text.resize(static_cast<size_t>(st.st_size));
            // Loaded once into a local, so the pointer tested is the one called even if the hook
            // is removed meanwhile.
            if (auto seam = readFileContentSeam.load()) seam();
            size_t got = 0;
            while (got < text.size()) {
                // One read may return fewer bytes than asked, so the loop goes on from the offset
                // reached. An interrupted call is repeated; the end of the file or another error
                // stops the loop and keeps what was read.
                const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
                if (n > 0)
                    got += static_cast<size_t>(n);
                else if (n == 0 || errno != EINTR)
                    break;
            }
            // Drops the zero bytes left at the end when the file turned out shorter than its
            // reported length.
            text.resize(got);
        }
        ::close(fd);
    }
    // The lines joined by newlines: the text without its one closing newline.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // The terminating zero is copied too, so the buffer needs one byte more than the text: a
    // 10-byte file without a closing newline writes 11 bytes, and one with it writes 10.
    std::memcpy(out, text.c_str(), text.size() + 1);
}

ZELVOR_EXPORT const char *TryHello() {
    static char hello[1024] = "HI, THERE";
    // Rewritten on each call, so a change the caller made to the shared buffer does not last. The
    // storage is static and must not be freed.
    std::strcpy(hello, "HI, THERE");
    return hello;
}

ZELVOR_EXPORT void MockStuckApi() {
    // Never returns; the calling thread is held for good.
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

ZELVOR_EXPORT void StartZelvord(const char *appPath) {
    StartZelvordThread(appPath);
}

ZELVOR_EXPORT void StopZelvord() {
    StopZelvordThread();
}

// Command-line exports.

ZELVOR_EXPORT void ApiLogin(char *out, const char *email, const char *password) {
    ZelvordApiImp::CallParam3(
        out,
        [](const std::string &e, const std::string &p, const std::string &f) {
            // LoginJsonD takes three texts but the C caller supplies two; the third is fixed
            // below.
            return LoginJsonD(e, p, f);
        },
        Arg(email), Arg(password), "", true);
}

ZELVOR_EXPORT void ApiLogout(char *out) {
    ZelvordApiImp::CallParam0(out, [] { return LogoutJsonD(); });
}

ZELVOR_EXPORT void ApiCheckEmailCode(char *out, const char *code) {
    ZelvordApiImp::CallParam1(out, CheckEmailCodeD, Arg(code), true);
}

ZELVOR_EXPORT void ApiCheckSmsCode(char *out, const char *code) {
    ZelvordApiImp::CallParam1(out, CheckSmsCodeD, Arg(code), true);
}

ZELVOR_EXPORT void ApiCheckAppCode(char *out, const char *code) {
    ZelvordApiImp::CallParam1(out, CheckAppCodeD, Arg(code), true);
}

ZELVOR_EXPORT void ApiList(char *out, const char *cacheFlag) {
    ZelvordApiImp::CallParam1(out, ListJsonDCache, Arg(cacheFlag));
}

ZELVOR_EXPORT int32_t ApiListSize(const char *cacheFlag) {
    // Runs the listing just to measure it. Unlike the other Size exports it remembers no length,
    // so ApiList does not depend on it.
    return static_cast<int32_t>(ZelvordApiImp::CallParam1(ListJsonDCache, Arg(cacheFlag)).size());
}

ZELVOR_EXPORT void ApiConnect(char *out, const char *networkKey) {
    ZelvordApiImp::CallParam1(
        out, [](const std::string &k) { return ConnectJsonD(k); }, Arg(networkKey));
}

ZELVOR_EXPORT void ApiDisconnect(char *out, const char *networkKey) {
    ZelvordApiImp::CallParam1(
        out, [](const std::string &k) { return DisconnectJsonD(k); }, Arg(networkKey));
}

ZELVOR_EXPORT void ApiStatus(char *out) {
    // StatusD gives text, which is parsed with exceptions turned off: malformed text yields a
    // discarded value instead of a throw.
    ZelvordApiImp::CallParam0(out, [] { return json::parse(StatusD(), nullptr, false); });
}

ZELVOR_EXPORT void ApiVersion(char *out) {
    // Answered in the calling process, without the frame or a worker request.
    json answer = InitResponseOK();
    answer["data"] = GetZelvorVersion();
    WriteResult(out, ResultText(answer));
}

ZELVOR_EXPORT void ApiSendEmail(char *out) {
    ZelvordApiImp::CallParam0(out, [] { return SendEmailD(); });
}

ZELVOR_EXPORT void ApiSendSms(char *out) {
    ZelvordApiImp::CallParam0(out, [] { return SendSmsD(); });
}

ZELVOR_EXPORT void ApiTeamList(char *out) {
    ZelvordApiImp::CallParam0(out, [] { return GetLoginUserD(); });
}

ZELVOR_EXPORT void ApiSwitchTeam(char *out, const char *accountKey) {
    ZelvordApiImp::CallParam1(out, SwitchAccountD, Arg(accountKey));
}

}  // extern "C"
