#include "local_cloud.h"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include <httplib.h>

namespace zelvor::localcloud {

namespace {

constexpr long long kSuccessCode = 200000000;
constexpr long long kRefusedCode = 400000000;
// What the desktop program takes as "this user has no saved settings yet".
constexpr long long kNoSettingsCode = 404100701;

// The sixteen section versions a network record carries besides the member version.
const char *const kOtherVersions[] = {"indexConfVersion",
                                      "forwardConfVersion",
                                      "logOptionConfVersion",
                                      "subnetConfVersion",
                                      "websocketConfVersion",
                                      "proxyConfVersion",
                                      "dnsConfVersion",
                                      "mdsConfVersion",
                                      "parameterConfVersion",
                                      "commonParameterConfVersion",
                                      "networkParameterConfVersion",
                                      "nodeParameterConfVersion",
                                      "ipFilterConfVersion",
                                      "networkIpFilterConfVersion",
                                      "nodeIpFilterConfVersion"};

std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("no random bytes");
    static const char *digits = "0123456789abcdef";
    std::string text;
    for (unsigned char b : raw) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string RandomDigits(int count) {
    std::string text;
    while (static_cast<int>(text.size()) < count) {
        unsigned char b = 0;
        if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("no random bytes");
        if (b < 250) text += static_cast<char>('0' + b % 10);
    }
    return text;
}

std::string Text(const json &object, const char *key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

bool Flag(const json &object, const char *key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

json Envelope(const std::string &message, long long code) {
    return {{"code", code}, {"message", message}, {"succeeded", message == "success"}};
}

LocalCloud::Answer Ok(json data = nullptr) {
    json body = Envelope("success", kSuccessCode);
    if (!data.is_null()) body["data"] = std::move(data);
    return {200, std::move(body)};
}

// A refusal the callers show: HTTP 200 with a failed envelope.
LocalCloud::Answer Refused(const std::string &message) {
    return {200, Envelope(message, kRefusedCode)};
}

LocalCloud::Answer Status(int status, const std::string &message) {
    return {status, Envelope(message, kRefusedCode + status)};
}

bool IsHex(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::vector<std::string> Split(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The parts of a network record the demo document does not give.
json DefaultLogOptions() {
    return {{"networkLogOptions",
             {{"logUDPType", "text"},
              {"logUDPAddressV4", ""},
              {"logUDPAddressV6", ""},
              {"udpLogLevel", 0},
              {"consoleLogLevel", 3},
              {"fileLogLevel", 3},
              {"logNumDays", 3},
              {"logRetainNumDays", 3}}},
            {"zelvordLogOptions",
             {{"commonLogLevel", 3}, {"keepLogDays", 3}, {"noConsoleLogForCli", false}}}};
}

// `announceEverySec` (LAN discovery only) is how often a node announces itself on the shared
// link. A node that joins later is found only by an announcement made after the others know
// its key, so the demo network announces every few seconds instead of the engine's minutes.
json DefaultParameters(bool lanDiscovery, const json &announceEverySec) {
    json node = {{"nodeMtu", 1400}};
    if (lanDiscovery && announceEverySec.is_number_integer())
        node["nodeDiscoverInLanIntervalSec"] = announceEverySec;
    return {{"commonParameterConf",
             {{"commonDumpDnsConf", "off"},
              {"commonDumpProxyConf", "off"},
              {"commonDumpTunnelConf", "off"},
              {"commonTunnelConf", "off"}}},
            {"networkParameterConf",
             {{"netDiscoverInLanWorker", lanDiscovery ? "on" : "off"},
              {"netZelvorHttpProxy", "off"},
              {"netZelvorSocksProxy", "off"}}},
            {"nodeParameterConf", node}};
}

}  // namespace

LocalCloud::LocalCloud(const json &demo, Mailbox mailbox) : mailbox_(std::move(mailbox)) {
    if (!demo.is_object()) throw std::invalid_argument("demo document: not a JSON object");
    for (const json &account : demo.value("accounts", json::array())) {
        const std::string id = Text(account, "accountId");
        if (id.empty()) throw std::invalid_argument("demo document: account without accountId");
        accountNames_[id] = Text(account, "accountName");
    }
    const long long now = NowMs();
    for (const json &entry : demo.value("users", json::array())) {
        User user;
        user.userId = Text(entry, "userId");
        user.email = Text(entry, "email");
        if (user.userId.empty() || user.email.empty())
            throw std::invalid_argument("demo document: user without userId or email");
        if (users_.count(user.userId) || FindByEmail(user.email))
            throw std::invalid_argument("demo document: user " + user.email + " twice");
        user.firstName = Text(entry, "firstName");
        user.lastName = Text(entry, "lastName");
        user.phoneNumber = Text(entry, "phoneNumber");
        for (const json &id : entry.value("accounts", json::array())) {
            if (!id.is_string() || !accountNames_.count(id.get<std::string>()))
                throw std::invalid_argument("demo document: " + user.email +
                                            " names an unknown account");
            user.accounts.push_back(id.get<std::string>());
        }
        if (user.accounts.empty())
            throw std::invalid_argument("demo document: " + user.email + " has no account");
        user.currentAccount = user.accounts.front();
        const json mfa = entry.value("mfa", json::object());
        user.emailMfa = Flag(mfa, "email");
        user.smsMfa = Flag(mfa, "sms");
        user.appMfa = Flag(mfa, "app");
        if (user.smsMfa && user.phoneNumber.empty())
            throw std::invalid_argument("demo document: " + user.email +
                                        " has SMS codes but no phoneNumber");
        user.password = Text(entry, "password");
        if (user.password.empty()) user.password = RandomHex(8);
        user.accessKeyId = Text(entry, "accessKeyId");
        if (user.accessKeyId.empty()) user.accessKeyId = "ak-" + RandomHex(12);
        user.appCode = RandomDigits(6);
        user.createdTime = now;
        users_[user.userId] = user;
    }
    for (const json &doc : demo.value("networks", json::array())) {
        Network network;
        network.doc = doc;
        const std::string id = Text(doc, "networkId");
        if (id.empty() || Text(doc, "networkName").empty())
            throw std::invalid_argument("demo document: network without networkId or name");
        if (!accountNames_.count(Text(doc, "accountId")))
            throw std::invalid_argument("demo document: network " + id +
                                        " names an unknown account");
        const json addresses = doc.value("addresses", json::object());
        if (Text(addresses, "ipv4Prefix").empty() || Text(addresses, "ipv6Prefix").empty() ||
            !addresses.value("port", json()).is_number_integer())
            throw std::invalid_argument("demo document: network " + id + " lacks addresses");
        network.nextHost = addresses.value("firstHost", 1);
        const json discovery = doc.value("discovery", json::object());
        const std::string mode = Text(discovery, "mode");
        if (mode != "lan" && mode != "index")
            throw std::invalid_argument("demo document: network " + id +
                                        ": discovery mode is \"lan\" or \"index\"");
        // The daemon refuses a network without index nodes, also one that finds its peers on
        // the shared link.
        const json index = discovery.value("indexConf", json::array());
        if (!index.is_array() || index.empty())
            throw std::invalid_argument("demo document: network " + id + " has no indexConf");
        if (discovery.contains("announceEverySec")) {
            const json every = discovery["announceEverySec"];
            // The engine keeps the interval in 16 bits and sweeps when it has passed.
            if (!every.is_number_integer() || every.get<long long>() < 1 ||
                every.get<long long>() > 65535)
                throw std::invalid_argument("demo document: network " + id +
                                            ": announceEverySec is 1 to 65535");
        }
        networks_.push_back(std::move(network));
    }
}

json LocalCloud::Credentials() const {
    std::lock_guard<std::mutex> guard(mutex_);
    json list = json::array();
    for (const auto &[id, user] : users_) {
        json entry = {{"userId", id},
                      {"email", user.email},
                      {"password", user.password},
                      {"accessKeyId", user.accessKeyId}};
        if (user.appMfa) entry["authenticatorCode"] = user.appCode;
        list.push_back(entry);
    }
    return list;
}

void LocalCloud::Mount(httplib::Server &server) {
    auto handler = [this](const httplib::Request &request, httplib::Response &response) {
        std::string bearer;
        const std::string authorization = request.get_header_value("Authorization");
        if (authorization.rfind("Bearer ", 0) == 0) bearer = authorization.substr(7);
        Answer answer = Handle(request.method, request.path, bearer, request.body);
        response.status = answer.status;
        response.set_content(answer.body.dump(), "application/json");
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
}

LocalCloud::Answer LocalCloud::Handle(const std::string &method, const std::string &path,
                                      const std::string &bearer, const std::string &body) {
    std::vector<std::string> segments = Split(path);
    if (segments.empty() || segments.front() != "v1") return Status(404, "Not found");
    segments.erase(segments.begin());
    json parsed = body.empty() ? json::object() : json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return Status(400, "Bad request format");
    std::lock_guard<std::mutex> guard(mutex_);
    return Route(method, segments, bearer, parsed);
}

LocalCloud::Answer LocalCloud::Route(const std::string &method, const std::vector<std::string> &s,
                                     const std::string &bearer, const json &body) {
    const size_t n = s.size();
    auto is = [&s, n](std::initializer_list<const char *> pattern) {
        if (pattern.size() != n) return false;
        size_t i = 0;
        for (const char *part : pattern) {
            if (part && s[i] != part) return false;
            ++i;
        }
        return true;
    };
    const bool post = method == "POST";

    // Signing in.
    if (post && is({"accounts", "users", "login"})) {
        User *user = FindByEmail(Text(body, "email"));
        if (!user || Text(body, "password") != user->password)
            return Refused("Incorrect email or password");
        return SignIn(*user);
    }
    if (post && is({"accounts", "users", "login-by-access-key-id"})) {
        const std::string key = Text(body, "accessKeyId");
        for (auto &[id, user] : users_)
            if (!key.empty() && key == user.accessKeyId) return SignIn(user);
        return Refused("Incorrect accessKeyId");
    }
    if (post && is({"accounts", "users", "login-by-access-code"})) {
        User *user = FindByAccessCode(Text(body, "accessCode"));
        if (!user) return Refused("Incorrect accessCode");
        if ((user->emailMfa && !user->emailAccepted) || (user->smsMfa && !user->smsAccepted) ||
            (user->appMfa && !user->appAccepted))
            return Refused("Verification codes required");
        user->accessCode.clear();
        const std::string token = RandomHex(16);
        tokens_[token] = {user->userId, true};
        return SignInAnswer(*user, token);
    }

    // Verification codes: sends may come before any sign-in (sign-up), checks complete one.
    if (post && is({"email-verification-codes", "send"})) return SendCode(Text(body, "email"));
    if (post && is({"sms-verification-codes", "send"})) return SendCode(Text(body, "phoneNumber"));
    if (post &&
        (is({"email-verification-codes", "check"}) || is({"sms-verification-codes", "check"}))) {
        const bool email = s[0][0] == 'e';
        const std::string to = Text(body, email ? "email" : "phoneNumber");
        if (!TakeCode(to, Text(body, "verificationCode")))
            return Refused(email ? "Email code error" : "Sms code error");
        for (auto &[id, user] : users_) {
            if (email && user.email == to) user.emailAccepted = true;
            if (!email && !user.phoneNumber.empty() && user.phoneNumber == to)
                user.smsAccepted = true;
        }
        return Ok();
    }
    if (post && is({"app-verification-codes", "check"})) {
        User *user = FindByAccessCode(Text(body, "accessCode"));
        if (!user || !user->appMfa || Text(body, "verificationCode") != user->appCode)
            return Refused("App code error");
        user->appAccepted = true;
        return Ok();
    }

    // Everything else runs for a signed-in user.
    User *user = Authorise(bearer);
    if (!user) return Status(401, "Unauthorized");
    auto ownAccount = [user](const std::string &accountId) {
        for (const std::string &id : user->accounts)
            if (id == accountId) return true;
        return false;
    };

    if (n >= 4 && s[0] == "accounts" && s[2] == "users") {
        if (s[3] != user->userId || !ownAccount(s[1])) return Status(403, "Forbidden");
        if (post && n == 5 && s[4] == "logout") {
            for (auto it = tokens_.begin(); it != tokens_.end();)
                it = it->first == bearer ? tokens_.erase(it) : std::next(it);
            return Ok();
        }
        if (post && n == 5 && s[4] == "switch-account") {
            const std::string target = Text(body, "switchToAccountId");
            if (!ownAccount(target)) return Refused("Incorrect AccountId");
            user->currentAccount = target;
            return Ok(UserJson(*user, bearer));
        }
        if (post && n == 5 && s[4] == "network-conf") return Ok(NetworkList(*user, s[1]));
        if (post && n == 6 && s[4] == "network-conf" && s[5] == "pull")
            return Pull(*user, s[1], body);
    }
    if (post && is({"accounts", nullptr, "heartbeats"})) {
        if (!ownAccount(s[1])) return Status(403, "Forbidden");
        heartbeats_[s[1]] = body;
        return Ok();
    }
    if (post && is({"accounts", nullptr, "networks", nullptr, "node-maps"})) {
        if (!ownAccount(s[1])) return Status(403, "Forbidden");
        nodeMaps_[s[3]][Text(body.value("localNode", json::object()), "nodeId")] = body;
        return Ok();
    }
    if (n >= 3 && s[0] == "users") {
        if (s[1] != user->userId) return Status(403, "Forbidden");
        if (post && n == 3 && s[2] == "network-members") return Register(*user, body);
        if (!post && n == 3 && s[2] == "accounts") {
            json list = json::array();
            for (const std::string &id : user->accounts)
                list.push_back({{"accountId", id},
                                {"accountName", accountNames_[id]},
                                {"userId", user->userId},
                                {"email", user->email},
                                {"rootAccount", id == user->accounts.front()}});
            return Ok(list);
        }
        if (n == 3 && s[2] == "settings") {
            if (post) {
                settings_[user->userId] = body;
                return Ok(body);
            }
            auto it = settings_.find(user->userId);
            if (it == settings_.end()) return {200, Envelope("No settings", kNoSettingsCode)};
            return Ok(it->second);
        }
        if (post && n == 5 && s[2] == "networks" && s[4] == "settings") {
            networkSettings_[user->userId + "/" + s[3]] = body;
            return Ok(body);
        }
    }
    if (post && is({"devices"})) {
        const std::string deviceId = Text(body.value("deviceInfo", json::object()), "deviceId");
        if (deviceId.empty()) return Refused("Field cannot be empty: deviceId");
        devices_[deviceId] = body;
        return Ok();
    }
    return Status(404, "Not found");
}

LocalCloud::User *LocalCloud::Authorise(const std::string &bearer) {
    auto it = tokens_.find(bearer);
    if (bearer.empty() || it == tokens_.end() || !it->second.full) return nullptr;
    auto user = users_.find(it->second.userId);
    return user == users_.end() ? nullptr : &user->second;
}

LocalCloud::User *LocalCloud::FindByEmail(const std::string &email) {
    for (auto &[id, user] : users_)
        if (!email.empty() && user.email == email) return &user;
    return nullptr;
}

LocalCloud::User *LocalCloud::FindByAccessCode(const std::string &accessCode) {
    for (auto &[id, user] : users_)
        if (!accessCode.empty() && user.accessCode == accessCode) return &user;
    return nullptr;
}

LocalCloud::Answer LocalCloud::SignIn(User &user) {
    const std::string token = RandomHex(16);
    if (!user.emailMfa && !user.smsMfa && !user.appMfa) {
        tokens_[token] = {user.userId, true};
        return SignInAnswer(user, token);
    }
    // A second factor is due: the answer carries the challenge, and its token is good for
    // nothing until the access-code sign-in has completed it.
    user.accessCode = RandomHex(16);
    user.emailAccepted = user.smsAccepted = user.appAccepted = false;
    tokens_[token] = {user.userId, false};
    json challenge = Envelope("Unfulfilled MFA authentication", kRefusedCode + 1);
    challenge["data"] = UserJson(user, token);
    return {200, challenge};
}

LocalCloud::Answer LocalCloud::SignInAnswer(User &user, const std::string &token) {
    json data = UserJson(user, token);
    // A completed sign-in reports no open second factor.
    for (const char *key : {"emailAuthEnabled", "smsAuthEnabled", "appAuthEnabled"})
        data[key] = false;
    data["accessCode"] = "";
    return Ok(data);
}

json LocalCloud::UserJson(const User &user, const std::string &token) const {
    json accounts = json::array();
    for (const std::string &id : user.accounts)
        accounts.push_back({{"accountId", id},
                            {"accountName", accountNames_.at(id)},
                            {"userId", user.userId},
                            {"email", user.email},
                            {"createdTime", user.createdTime},
                            {"rootAccount", id == user.accounts.front()}});
    return {{"accountId", user.currentAccount},
            {"userId", user.userId},
            {"email", user.email},
            {"firstName", user.firstName},
            {"lastName", user.lastName},
            {"phoneNumber", user.phoneNumber},
            {"status", 1},
            {"createdTime", user.createdTime},
            {"token", token},
            {"accounts", accounts},
            {"accessCode", user.accessCode},
            {"emailAuthEnabled", user.emailMfa},
            {"smsAuthEnabled", user.smsMfa},
            {"appAuthEnabled", user.appMfa},
            {"appAuthPending", false},
            {"smsAuthPending", false}};
}

bool LocalCloud::SeesNetwork(const User &user, const Network &network) const {
    for (const json &id : network.doc.value("users", json::array()))
        if (id.is_string() && id.get<std::string>() == user.userId) return true;
    return false;
}

json LocalCloud::NetworkRecord(const Network &network) const {
    const json &doc = network.doc;
    const json discovery = doc.value("discovery", json::object());
    const bool lan = Text(discovery, "mode") == "lan";
    json record = {
        {"networkId", doc["networkId"]},
        {"accountId", doc["accountId"]},
        {"networkName", doc["networkName"]},
        {"networkDescription", doc.value("networkDescription", "")},
        {"networkType", 1},
        {"createdTime", 0},
        {"memberConfVersion", std::to_string(network.memberVersion)},
        {"confUpdate", {{"nodeStatus", 1}}},
        {"logOptionConf", doc.value("logOptionConf", DefaultLogOptions())},
        {"indexConf", discovery["indexConf"]},
        {"forwardConf", doc.value("forwardConf", json::array())},
        {"subnetConf", {{"ipv4", json::array()}, {"ipv6", json::array()}}},
        {"websocketConf", {{"websocketNodes", json::array()}}},
        {"mdsConf", {{"cacheConf", json::array()}}},
        {"ipFilterConf", json::object()},
        {"parameterConf",
         doc.value("parameterConf",
                   DefaultParameters(lan, discovery.value("announceEverySec", json())))}};
    for (const char *key : kOtherVersions) record[key] = "1";
    json members = json::array();
    for (const Member &member : network.members) members.push_back(member.record);
    record["memberConf"] = members;
    return record;
}

json LocalCloud::NetworkList(const User &user, const std::string &accountId) const {
    json list = json::array();
    for (const Network &network : networks_)
        if (Text(network.doc, "accountId") == accountId && SeesNetwork(user, network))
            list.push_back(NetworkRecord(network));
    return {{"networkConf", list}, {"proxyConf", json::array()}, {"dnsConf", json::array()}};
}

LocalCloud::Answer LocalCloud::Pull(const User &user, const std::string &accountId,
                                    const json &body) {
    json list = json::array();
    for (const json &held : body.value("networks", json::array())) {
        const std::string id = Text(held, "networkId");
        for (const Network &network : networks_) {
            if (Text(network.doc, "networkId") != id ||
                Text(network.doc, "accountId") != accountId || !SeesNetwork(user, network))
                continue;
            json record = NetworkRecord(network);
            // Only the member list changes here; the daemon takes it over without a restart.
            record["confUpdate"]["updateMemberConf"] =
                Text(held, "memberConfVersion") != record["memberConfVersion"];
            list.push_back(record);
        }
    }
    return Ok({{"networkConf", list}, {"proxyConf", json::array()}, {"dnsConf", json::array()}});
}

LocalCloud::Answer LocalCloud::Register(const User &user, const json &body) {
    if (Text(body, "userId") != user.userId) return Status(403, "Forbidden");
    const std::string deviceId = Text(body, "deviceId");
    if (deviceId.empty()) return Refused("Field cannot be empty: deviceId");
    const json keys = body.value("keys", json::array());
    if (!keys.is_array() || keys.empty()) return Refused("Array cannot be empty: keys");
    // Checked in full before anything changes.
    std::vector<Network *> targets;
    for (const json &key : keys) {
        Network *found = nullptr;
        for (Network &network : networks_)
            if (Text(network.doc, "networkId") == Text(key, "networkId") &&
                SeesNetwork(user, network))
                found = &network;
        if (!found) return Refused("Network nonexist: " + Text(key, "networkId"));
        for (const char *field : {"channelPublicKey", "ckcPublicKey", "pqcSignPublicKey"})
            if (!IsHex(Text(key, field)))
                return Refused(std::string("Field must be hexadecimal: ") + field);
        targets.push_back(found);
    }
    json data = json::array();
    for (size_t i = 0; i < targets.size(); ++i) {
        Network &network = *targets[i];
        const json &key = keys[i];
        Member *member = nullptr;
        for (Member &m : network.members)
            if (m.userId == user.userId && m.deviceId == deviceId) member = &m;
        if (!member) {
            const json addresses = network.doc["addresses"];
            const int host = network.nextHost++;
            json record = {{"accountId", network.doc["accountId"]},
                           {"networkId", network.doc["networkId"]},
                           {"networkName", network.doc["networkName"]},
                           {"networkDescription", network.doc.value("networkDescription", "")},
                           {"networkType", 1},
                           {"memberId", std::to_string(nextMemberId_++)},
                           {"userId", user.userId},
                           {"nodeId", std::to_string(nextNodeId_++)},
                           {"deviceId", deviceId},
                           {"ipv4", Text(addresses, "ipv4Prefix") + std::to_string(host)},
                           {"ipv6", Text(addresses, "ipv6Prefix") + std::to_string(host)},
                           {"ipv4Netmask", addresses.value("ipv4Netmask", "255.255.255.0")},
                           {"ipv4PrefixLen", 24},
                           {"ipv6PrefixLen", addresses.value("ipv6PrefixLen", 64)},
                           {"port", addresses["port"]},
                           {"httpProxyPort", 0},
                           {"socksProxyPort", 0},
                           {"proxyDomains", json::array()}};
            network.members.push_back({user.userId, deviceId, record});
            member = &network.members.back();
        }
        for (const char *field : {"channelPublicKey", "ckcPublicKey", "pqcSignPublicKey"})
            member->record[field] = Text(key, field);
        member->record["pqcDsAlgoType"] =
            Text(key, "pqcDsAlgoType").empty() ? "ml-dsa-44" : Text(key, "pqcDsAlgoType");
        ++network.memberVersion;
        data.push_back(member->record);
    }
    return Ok(data);
}

LocalCloud::Answer LocalCloud::SendCode(const std::string &to) {
    if (to.empty()) return Refused("Recipient required");
    const std::string code = RandomDigits(6);
    codes_[to] = code;
    if (mailbox_) mailbox_(to, code);
    return Ok();
}

bool LocalCloud::TakeCode(const std::string &to, const std::string &code) {
    auto it = codes_.find(to);
    if (to.empty() || code.empty() || it == codes_.end() || it->second != code) return false;
    codes_.erase(it);  // a code is good once
    return true;
}

}  // namespace zelvor::localcloud
