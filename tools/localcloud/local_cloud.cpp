/*
 * Answers, from memory alone, the HTTP JSON requests that the desktop program and the daemon send
 * to their cloud: signing in with second factors, accounts, network lists, device registration and
 * settings. The constructor checks a demo document and fills the users and networks; Mount then
 * passes each request to Handle, which parses it, takes the one mutex and lets Route choose the
 * answer. Route and the private helpers below it expect that mutex to be held and must not take it
 * again. SignIn hands out a token, full at once or waiting for second factors, and Authorise
 * admits only full ones. The identity provider's pages are handlers of their own that bypass
 * Handle, so they lock for themselves, and they meet the rest through the shared sign-on flows.
 */
#include "local_cloud.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <qrencode.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <httplib.h>

namespace zelvor::localcloud {

namespace {

// Both are bases of the envelope's "code". Status adds the HTTP status to the refusal base, so a
// 404 carries 400000404, and the second-factor challenge uses the base plus one, 400000001, which
// lets a caller tell it from a plain refusal.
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

// The text is twice as long as the byte count: RandomHex(16) gives 32 characters. Only 0-9 and a-f
// occur, which is why tokens, states and codes made here go into URLs and HTML without any
// encoding.
std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    // RAND_bytes returns 1 on success only. Throwing keeps the zero-filled vector from being
    // handed out as if it were random.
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

// Raw bytes for authenticator secrets, which are turned into text by Base32 and not by RandomHex.
std::vector<unsigned char> RandomBytes(size_t count) {
    std::vector<unsigned char> raw(count);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("no random bytes");
    return raw;
}

// Kept as text so that leading zeros survive: "004210" is a valid six-digit code.
std::string RandomDigits(int count) {
    std::string text;
    while (static_cast<int>(text.size()) < count) {
        unsigned char b = 0;
        if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("no random bytes");
        // Bytes of 250 and above are drawn again, since 256 is no multiple of ten: with them the
        // digits 0 to 5 would come up 26 times in 256 and the others 25. A byte of 137 gives '7',
        // while 253 gives nothing and the loop goes round once more.
        if (b < 250) text += static_cast<char>('0' + b % 10);
    }
    return text;
}

// A letter's place in this table is its five-bit value, so both directions use it: Base32 indexes
// it, and FromBase32 searches it.
const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Shifts bytes in from the right and takes five bits at a time from the top of what is still
// unread. No '=' padding is written. The 20-byte secrets made here come to exactly 32 letters with
// nothing left over.
std::string Base32(const std::vector<unsigned char> &bytes) {
    std::string text;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        // Bits already written stay in the buffer and move up until they fall off the top. That
        // does no harm, because `bits` counts the unread ones and the mask of 31 cuts the rest
        // away. At most 4 unread bits remain before a byte is added, so 12 is the most in use.
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            text += kBase32[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // One to four leftover bits are filled up with zeros on the right. The single byte 0x66 is
    // 01100 110: the loop writes value 12, 'M', and the remaining 110 becomes 11000, value 24,
    // 'Y', so the text is "MY".
    if (bits > 0) text += kBase32[(buffer << (5 - bits)) & 31];
    return text;
}

// Empty when `text` holds anything but base32 letters (padding and case aside).
std::vector<unsigned char> FromBase32(const std::string &text) {
    // The reverse of Base32: five bits go in for each letter and a byte comes out once eight are
    // there. "MY" is 12 and 24, together 408 in ten bits; shifted right by two that is 102, or
    // 0x66. The two bits left over are only filling and are dropped.
    std::vector<unsigned char> bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        // Reading ends at the first '=', so whatever follows the padding is not looked at.
        if (c == '=') break;
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        const char *at = std::strchr(kBase32, upper);
        // strchr also finds the terminating zero of the table, so a zero byte in the text would
        // pass as a letter of value 32 without the first test.
        if (upper == '\0' || !at) return {};
        buffer = (buffer << 5) | static_cast<unsigned>(at - kBase32);
        bits += 5;
        if (bits >= 8) {
            // The cast keeps the lowest eight bits and so strips older bits still standing above
            // them in the buffer.
            bytes.push_back(static_cast<unsigned char>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    return bytes;
}

// Holds any bytes, not only text. An empty string comes back when there is nothing to encode.
std::string Base64(const std::string &bytes) {
    // EVP_EncodeBlock writes four characters for each started group of three bytes, and then a
    // zero byte, hence the one extra. Ten bytes need 16 + 1 places; the resize below cuts the
    // buffer to the count returned, which leaves the zero out.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                                  reinterpret_cast<const unsigned char *>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// One PNG chunk: length, type, data and the CRC of type and data.
void PngChunk(std::string &png, const char *type, const std::string &data) {
    // PNG numbers are big-endian, so htonl puts them in file order on any machine. The length
    // covers the data alone, not the type or the CRC.
    uint32_t length = htonl(static_cast<uint32_t>(data.size()));
    png.append(reinterpret_cast<const char *>(&length), 4);
    // Type and data are joined first because the CRC runs over both. `type` must have at least
    // four characters, as exactly four are read.
    const std::string body = std::string(type, 4) + data;
    png += body;
    uint32_t crc = htonl(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()))));
    png.append(reinterpret_cast<const char *>(&crc), 4);
}

// The QR code of `text` as a black-on-white greyscale PNG, four pixels a module with a quiet
// zone of four modules, Base64-encoded: what the authenticator set-up shows for scanning.
// Empty when it cannot be made.
std::string QrCodePng(const std::string &text) {
    // Version 0 lets the library take the smallest code that fits, and the last argument keeps
    // upper and lower case apart, which the e-mail address in the text needs. The unique_ptr frees
    // the code on every way out below.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!qr) return "";
    const int scale = 4, quiet = 4;
    // In pixels, and the same for width and height: a code of 21 modules gives (21 + 8) * 4 = 116.
    const int side = (qr->width + 2 * quiet) * scale;
    std::string raw;
    for (int y = 0; y < side; ++y) {
        // Each row of a PNG starts with one filter byte, so the raw image is side * (side + 1)
        // bytes. Without it a decoder would read the first pixel as a filter number and every row
        // would shift.
        raw += '\0';  // no filter
        for (int x = 0; x < side; ++x) {
            // From pixel to module, with negative values in the quiet zone on the left and top.
            // For 21 modules, x from 0 to 15 gives -4 to -1, x = 16 gives module 0, x = 99 gives
            // 20, and x = 100 gives 21, which is past the code and so quiet zone again.
            const int mx = x / scale - quiet, my = y / scale - quiet;
            // The range tests come before the lookup and keep it within the width * width array.
            // Of each module's byte only the lowest bit says dark or light; the library uses the
            // others for its own marks.
            const bool dark = mx >= 0 && my >= 0 && mx < qr->width && my < qr->width &&
                              (qr->data[my * qr->width + mx] & 1);
            raw += dark ? '\0' : '\xff';
        }
    }
    // packedLen goes in as the room available and comes out as the size used, so the buffer is cut
    // to it afterwards. Leftover zeros would otherwise land in the image chunk.
    uLongf packedLen = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedLen, '\0');
    if (compress(reinterpret_cast<Bytef *>(packed.data()), &packedLen,
                 reinterpret_cast<const Bytef *>(raw.data()),
                 static_cast<uLong>(raw.size())) != Z_OK)
        return "";
    packed.resize(packedLen);
    std::string header(13, '\0');
    const uint32_t size = htonl(static_cast<uint32_t>(side));
    // Width and height are the first two four-byte fields of the header and take the same value,
    // as the picture is square.
    std::memcpy(&header[0], &size, 4);
    std::memcpy(&header[4], &size, 4);
    header[8] = 8;  // bit depth; colour type 0 (grey), default compression, filter, no interlace
    // The signature holds no zero byte, so building the string from the literal keeps all eight of
    // its bytes.
    std::string png = "\x89PNG\r\n\x1a\n";
    // The order is fixed by the format: the header first, the image data next and the empty end
    // chunk last.
    PngChunk(png, "IHDR", header);
    PngChunk(png, "IDAT", packed);
    PngChunk(png, "IEND", "");
    return Base64(png);
}

// `text` with every byte but the unreserved ones as %XX, for a URL's query.
std::string PercentEncoded(const std::string &text) {
    static const char *digits = "0123456789ABCDEF";
    std::string out;
    // Going by unsigned char matters twice: isalnum is undefined for negative values, and c >> 4
    // must lie between 0 and 15 to index the digits. Text beyond ASCII is encoded byte by byte;
    // '@' becomes %40 and '+' becomes %2B.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Works byte by byte, so UTF-8 passes unchanged. Single quotes are left alone too: the result fits
// element text and attributes in double quotes.
std::string HtmlEscaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A body that is no object, a missing key and a value of another type all give the empty string.
// Callers therefore test only for empty and need no separate check that a field was sent.
std::string Text(const json &object, const char *key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A code's "type": the daemon sends a number, the desktop program a text.
std::string TypeOf(const json &body) {
    if (!body.is_object()) return "";
    auto it = body.find("type");
    if (it == body.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    // A numeric 1001 becomes "1001", the form in which TakeCode compares it.
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return "";
}

// Only a real JSON true counts. A missing key, the number 1 or the text "true" are all false.
bool Flag(const json &object, const char *key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// "succeeded" depends on the message being exactly "success", so a refusal must never use that
// word as its whole message.
json Envelope(const std::string &message, long long code) {
    return {{"code", code}, {"message", message}, {"succeeded", message == "success"}};
}

LocalCloud::Answer Ok(json data = nullptr) {
    json body = Envelope("success", kSuccessCode);
    // Null data leaves the "data" key out altogether, while an empty array or object is still
    // sent.
    if (!data.is_null()) body["data"] = std::move(data);
    return {200, std::move(body)};
}

// A refusal the callers show: HTTP 200 with a failed envelope.
LocalCloud::Answer Refused(const std::string &message) {
    return {200, Envelope(message, kRefusedCode)};
}

// A failure told in the HTTP status as well as in the envelope, unlike Refused, which answers 200.
LocalCloud::Answer Status(int status, const std::string &message) {
    return {status, Envelope(message, kRefusedCode + status)};
}

// Lower case only: "AB" is refused. An empty text is refused as well, which makes this also the
// check that a key was sent at all. The length is not looked at.
bool IsHex(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Empty parts are dropped, so leading, trailing and doubled slashes make no difference:
// "/v1//devices/" gives "v1" and "devices". No part is ever empty, which Route relies on when it
// looks at a part's first letter.
std::vector<std::string> Split(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // At the end `slash` is set to the size and `start` then to one more, which ends the loop. An
    // empty path takes one round and gives no parts.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Wall-clock time, because authenticator codes are counted from the Unix epoch. The grace period
// after a sign-out is measured with it too.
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
    // The interval goes in only for LAN discovery and only when the document gives an integer.
    // Otherwise the key stays out, so that whoever reads the record falls back on its own default.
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

// Throws invalid_argument at the first thing wrong, so no half-filled cloud comes into being. The
// accounts are read first because both users and networks are checked against accountNames_. No
// lock is taken, as no other thread can know the object yet.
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
        // Both the id and the e-mail must be unique, since sign-in finds users by e-mail and
        // everything after it goes by id. FindByEmail sees the users stored by earlier rounds of
        // this loop.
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
        // Also a precondition for front() just below, and for the answers that call the first
        // account the root account.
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
        // A password or access key the document leaves out is drawn at random, new at every start.
        // Credentials is how the host program learns it.
        if (user.password.empty()) user.password = RandomHex(8);
        user.accessKeyId = Text(entry, "accessKeyId");
        if (user.accessKeyId.empty()) user.accessKeyId = "ak-" + RandomHex(12);
        // The authenticator secret never comes from the document; it is drawn here and told
        // through Credentials. An account with this factor therefore needs its app set up again
        // after each start.
        if (user.appMfa) user.appSecret = Base32(RandomBytes(20));
        user.createdTime = now;
        users_[user.userId] = user;
    }
    for (const json &doc : demo.value("networks", json::array())) {
        Network network;
        // The whole entry is kept, and NetworkRecord and Register later read ids, index nodes and
        // addresses from it without testing. The checks below are what guarantee that those keys
        // exist, so a key newly read there needs a check here.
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
        // The host number the first registered device gets. It counts up by one for each new
        // member: a firstHost of 10 gives 10, then 11.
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

// The public way in, which takes the mutex. Code that already holds it must call CredentialsLocked
// instead, since a std::mutex cannot be taken twice by one thread.
json LocalCloud::Credentials() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return CredentialsLocked();
}

// Expects the mutex to be held. The authenticator secret is listed only while that factor is on.
json LocalCloud::CredentialsLocked() const {
    json list = json::array();
    for (const auto &[id, user] : users_) {
        json entry = {{"userId", id},
                      {"email", user.email},
                      {"password", user.password},
                      {"accessKeyId", user.accessKeyId}};
        if (user.appMfa) entry["authenticatorSecret"] = user.appSecret;
        list.push_back(entry);
    }
    return list;
}

// Replaces any earlier listener. It is not called for the credentials that exist already, so a
// caller wanting those reads Credentials as well.
void LocalCloud::SetCredentialsListener(std::function<void(const json &)> listener) {
    std::lock_guard<std::mutex> guard(mutex_);
    credentialsListener_ = std::move(listener);
}

// With strict on, a device report whose token has been signed out gets 401, instead of being
// accepted for a short while.
void LocalCloud::SetStrictDeviceReports(bool strict) {
    std::lock_guard<std::mutex> guard(mutex_);
    strictDeviceReports_ = strict;
}

// Runs with the mutex held, on the thread of the request that made the change. The listener gets
// the list as its argument and must not call back into a method that locks, such as Credentials,
// or it would wait for itself.
void LocalCloud::CredentialsChanged() {
    if (credentialsListener_) credentialsListener_(CredentialsLocked());
}

// The time-based one-time code of authenticator apps: an HMAC-SHA1 over the number of the current
// 30-second step. Seconds 30 to 59 are all step 1, and 60 begins step 2. An unreadable secret or a
// negative time gives the empty string.
std::string LocalCloud::AuthenticatorCode(const std::string &secret, long long unixSeconds) {
    const std::vector<unsigned char> key = FromBase32(secret);
    if (key.empty() || unixSeconds < 0) return "";
    unsigned char counter[8];
    uint64_t step = static_cast<uint64_t>(unixSeconds / 30);
    // The step goes in as eight bytes, highest first, filled from the back. Step 258 is 0x0102 and
    // leaves 1 in counter[6] and 2 in counter[7].
    for (int i = 7; i >= 0; --i, step >>= 8) counter[i] = static_cast<unsigned char>(step);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac,
              &macLen) ||
        macLen < 20)
        return "";
    // The last four bits of the hash choose where to read, from 0 to 15. Four bytes from there end
    // at index 18 at most, which is why at least 20 bytes are required above.
    const int offset = mac[macLen - 1] & 0x0f;
    // The top bit is masked off, which leaves a 31-bit number.
    const uint32_t value = ((mac[offset] & 0x7fu) << 24) | (mac[offset + 1] << 16) |
                           (mac[offset + 2] << 8) | mac[offset + 3];
    std::string code = std::to_string(value % 1000000);
    // The code is text of exactly six digits: 4711 becomes "004711". The padding count cannot go
    // negative, as the remainder has at most six digits.
    return std::string(6 - code.size(), '0') + code;
}

bool LocalCloud::AuthenticatorAccepts(const std::string &secret, const std::string &code) const {
    // The length test also keeps the empty string that AuthenticatorCode gives on failure from
    // ever matching an empty code.
    if (secret.empty() || code.size() != 6) return false;
    // One step either side: the app's clock and ours may differ a little.
    const long long now = NowMs() / 1000;
    for (long long skew : {0LL, -30LL, 30LL})
        if (AuthenticatorCode(secret, now + skew) == code) return true;
    return false;
}

// The handler keeps `this`, so the cloud must outlive the server it is mounted on.
void LocalCloud::Mount(httplib::Server &server) {
    auto handler = [this](const httplib::Request &request, httplib::Response &response) {
        std::string bearer;
        const std::string authorization = request.get_header_value("Authorization");
        // Drops the seven characters of "Bearer ". With another scheme, or no header, the token
        // stays empty, and Authorise admits nobody for an empty one.
        if (authorization.rfind("Bearer ", 0) == 0) bearer = authorization.substr(7);
        Answer answer = Handle(request.method, request.path, bearer, request.body);
        response.status = answer.status;
        response.set_content(answer.body.dump(), "application/json");
    };
    // These patterns match every path, and httplib takes the first handler that fits in the order
    // of registration. On a shared server MountIdentityProvider must therefore be called before
    // Mount, or its pages are answered with 404 from here.
    server.Get(".*", handler);
    server.Post(".*", handler);
}

LocalCloud::Answer LocalCloud::Handle(const std::string &method, const std::string &path,
                                      const std::string &bearer, const std::string &body) {
    std::vector<std::string> segments = Split(path);
    if (segments.empty() || segments.front() != "v1") return Status(404, "Not found");
    segments.erase(segments.begin());
    // An empty body counts as an empty object, so that the field lookups work for requests without
    // one. The last argument makes the parser return a discarded value on bad JSON, where it would
    // otherwise throw.
    json parsed = body.empty() ? json::object() : json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return Status(400, "Bad request format");
    // Held until the answer is built, so requests run one after another and the User and Network
    // pointers the helpers pass around stay good. Parsing needs no shared state and is done
    // before.
    std::lock_guard<std::mutex> guard(mutex_);
    return Route(method, segments, bearer, parsed);
}

// Order carries meaning here: what stands above the call of Authorise is open without a token, and
// what stands below needs a full one. A new route belongs below unless it is part of signing in.
// The parts no longer contain the leading "v1".
LocalCloud::Answer LocalCloud::Route(const std::string &method, const std::vector<std::string> &s,
                                     const std::string &bearer, const json &body) {
    const size_t n = s.size();
    // Matches the whole path, part for part; a nullptr stands for any single part. {"accounts",
    // nullptr, "heartbeats"} fits accounts/a1/heartbeats but nothing longer or shorter.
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
        // An unknown e-mail and a wrong password get the same answer. The null test comes first
        // and protects the comparison after it.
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
        // The second half of a sign-in that SignIn left waiting. The access code from its
        // challenge names the user, so neither e-mail nor password is sent again.
        User *user = FindByAccessCode(Text(body, "accessCode"));
        if (!user) return Refused("Incorrect accessCode");
        // Each factor of the user: accepted by its check during this sign-in (a code given
        // here must then be that one), or, for the app, a current code given here.
        auto met = [&body](bool on, const std::string &accepted, const char *key,
                           const std::function<bool(const std::string &)> &fresh) {
            if (!on) return true;
            // With an accepted code of "482913", a request giving no code or "482913" passes and
            // "111111" does not. E-mail and SMS hand in no `fresh` check, so their codes must have
            // gone through the check route; only the app's code can be given here for the first
            // time.
            const std::string given = Text(body, key);
            if (!accepted.empty() && (given.empty() || given == accepted)) return true;
            return fresh && fresh(given);
        };
        const std::string secret = user->appSecret;
        if (!met(user->emailMfa, user->emailAccepted, "emailAuthCode", nullptr) ||
            !met(user->smsMfa, user->smsAccepted, "smsAuthCode", nullptr) ||
            !met(user->appMfa, user->appAccepted, "appAuthCode",
                 [this, &secret](const std::string &code) {
                     return AuthenticatorAccepts(secret, code);
                 }))
            return Refused("Verification codes required");
        // Clearing the access code makes it good for one completed sign-in. The token of the
        // challenge is not upgraded; a new full one is handed out.
        user->accessCode.clear();
        const std::string token = RandomHex(16);
        tokens_[token] = {user->userId, true};
        return SignInAnswer(*user, token);
    }

    // Verification codes: sends may come before any sign-in (sign-up, reset), checks accept a
    // factor of a sign-in that waits for its codes.
    if (post && is({"email-verification-codes", "send"}))
        return SendCode(Text(body, "email"), TypeOf(body));
    if (post && is({"sms-verification-codes", "send"}))
        return SendCode(Text(body, "phoneNumber"), TypeOf(body));
    if (post &&
        (is({"email-verification-codes", "check"}) || is({"sms-verification-codes", "check"}))) {
        // Only the two paths tested above get here, so the first letter tells them apart.
        const bool email = s[0][0] == 'e';
        const std::string to = Text(body, email ? "email" : "phoneNumber");
        const std::string code = Text(body, "verificationCode");
        // CheckCode marks the code but leaves it stored, so sign-up and password reset can still
        // hand in the same code to TakeCode afterwards.
        if (!CheckCode(to, code)) return Refused(email ? "Email code error" : "Sms code error");
        // An address without a user is no error, since a person signing up checks a code before
        // the user exists. A phone number may belong to several users, and each of them gets the
        // accepted code.
        for (auto &[id, user] : users_) {
            if (email && user.email == to) user.emailAccepted = code;
            if (!email && !user.phoneNumber.empty() && user.phoneNumber == to)
                user.smsAccepted = code;
        }
        return Ok();
    }
    if (post && is({"app-verification-codes", "check"})) {
        User *user = FindByAccessCode(Text(body, "accessCode"));
        const std::string code = Text(body, "verificationCode");
        if (!user || !user->appMfa || !AuthenticatorAccepts(user->appSecret, code))
            return Refused("App code error");
        // Remembered for the access-code sign-in, which by then may come after the code's own time
        // has passed.
        user->appAccepted = code;
        return Ok();
    }
    // Single sign-on through the loopback identity provider.
    if (post && is({"accounts", "users", "sso-init"})) return SsoInit(body);
    if (post && is({"accounts", "users", "sso-login"})) return SsoFinish(body, false);
    if (post && is({"accounts", "sso-register"})) return SsoFinish(body, true);
    // Sign-up and password reset, each with the code its road had sent and checked.
    if (post && is({"accounts", "register"})) return SignUp(body);
    if (post && is({"accounts", "users", "reset-password"})) return ResetPassword(body);
    // Setting up a factor while a sign-in waits for it: the access code names the user.
    if (post && is({"app-verification-codes", "generate"}))
        return GenerateAuthenticator(bearer, body);
    if (post && is({"app-verification-codes", "enable"})) {
        User *user = FindByAccessCode(Text(body, "accessCode"));
        if (!user) return Refused("Incorrect accessCode");
        Answer answer = EnableAuthenticator(*user, body);
        // The code that proved the new authenticator also counts for the waiting sign-in, so the
        // person is not asked for a second one. Reading the envelope is needed because a refusal
        // too comes with HTTP 200.
        if (answer.body.value("succeeded", false))
            user->appAccepted = Text(body, "verificationCode");
        return answer;
    }
    if (post && is({"sms-verification-codes", "enable"})) {
        User *user = FindByAccessCode(Text(body, "accessCode"));
        if (!user) return Refused("Incorrect accessCode");
        const std::string phone = Text(body, "phoneNumber");
        const std::string code = Text(body, "verificationCode");
        // The code is used up before anything changes, so a wrong one leaves the user as before.
        // The empty type accepts a code whatever it was sent for.
        if (!TakeCode(phone, code, "")) return Refused("Sms code error");
        user->smsMfa = true;
        user->phoneNumber = phone;
        // Lets the access-code sign-in that follows pass the factor switched on just now.
        user->smsAccepted = code;
        return Ok();
    }

    // The desktop program reports its sign-out without waiting for the report, and signs out
    // at once: the report may come after the sign-out that ended its token. A token ended
    // that way still carries the device report for a minute.
    if (post && is({"devices"}) && !strictDeviceReports_ && !Authorise(bearer)) {
        // Only the logout route below records an ended token here. One dropped by a password reset
        // is not found and goes on to the 401.
        auto ended = signedOut_.find(bearer);
        if (!bearer.empty() && ended != signedOut_.end() && NowMs() - ended->second < 60000)
            return SaveDevice(body);
    }

    // Everything else runs for a signed-in user.
    User *user = Authorise(bearer);
    if (!user) return Status(401, "Unauthorized");
    // Every path that names an account is held against this list, so a token reaches only its own
    // user's accounts.
    auto ownAccount = [user](const std::string &accountId) {
        for (const std::string &id : user->accounts)
            if (id == accountId) return true;
        return false;
    };

    if (n >= 4 && s[0] == "accounts" && s[2] == "users") {
        // The user in the path must be the token's own, and the account one of that user's. This
        // one test covers all the routes in the block.
        if (s[3] != user->userId || !ownAccount(s[1])) return Status(403, "Forbidden");
        if (post && n == 5 && s[4] == "logout") {
            // The token stops working at once. The time noted next is what the device report above
            // measures its minute from.
            tokens_.erase(bearer);
            signedOut_[bearer] = NowMs();
            return Ok();
        }
        if (post && n == 5 && s[4] == "switch-account") {
            const std::string target = Text(body, "switchToAccountId");
            if (!ownAccount(target)) return Refused("Incorrect AccountId");
            user->currentAccount = target;
            // The same token goes back: switching changes the user's current account and does not
            // start a new sign-in.
            return Ok(UserJson(*user, bearer));
        }
        if (post && n == 5 && s[4] == "network-conf") return Ok(NetworkList(*user, s[1]));
        if (post && n == 6 && s[4] == "network-conf" && s[5] == "pull")
            return Pull(*user, s[1], body);
    }
    if (post && is({"accounts", nullptr, "heartbeats"})) {
        if (!ownAccount(s[1])) return Status(403, "Forbidden");
        // Only the latest heartbeat of an account is kept.
        heartbeats_[s[1]] = body;
        return Ok();
    }
    if (post && is({"accounts", nullptr, "networks", nullptr, "node-maps"})) {
        if (!ownAccount(s[1])) return Status(403, "Forbidden");
        // Stored by network and then by the reporting node, so nodes do not overwrite one another
        // and a newer report replaces the node's last.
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
                // Stored and returned as sent; nothing in it is interpreted.
                settings_[user->userId] = body;
                return Ok(body);
            }
            auto it = settings_.find(user->userId);
            // Answered with HTTP 200 and a code of its own, so a first start is told apart from a
            // failure.
            if (it == settings_.end()) return {200, Envelope("No settings", kNoSettingsCode)};
            return Ok(it->second);
        }
        if (post && n == 5 && s[2] == "networks" && s[4] == "settings") {
            // User and network together form the key, so two users of one network keep separate
            // settings.
            networkSettings_[user->userId + "/" + s[3]] = body;
            return Ok(body);
        }
        // The signed-in user's second factors.
        if (!post && n == 3 && s[2] == "mfa-settings")
            return Ok({{"emailAuthEnabled", user->emailMfa},
                       {"appAuthEnabled", user->appMfa},
                       {"smsAuthEnabled", user->smsMfa},
                       {"email", user->email}});
        if (post && n == 4 && s[2] == "email-verification-codes" && s[3] == "enable") {
            user->emailMfa = true;
            return Ok();
        }
        if (post && n == 4 && s[2] == "app-verification-codes" && s[3] == "enable")
            return EnableAuthenticator(*user, body);
        if (post && n == 4 && s[2] == "sms-verification-codes" && s[3] == "enable") {
            const std::string phone = Text(body, "phoneNumber");
            if (!TakeCode(phone, Text(body, "verificationCode"), ""))
                return Refused("Sms code error");
            user->smsMfa = true;
            user->phoneNumber = phone;
            return Ok();
        }
        if (post && n == 3 && s[2] == "disable-mfa") {
            if (Flag(body, "disableEmailAuth")) user->emailMfa = false;
            if (Flag(body, "disableSmsAuth")) user->smsMfa = false;
            if (Flag(body, "disableAppAuth")) {
                // The secret goes with the factor, and since Credentials lists it, the listener
                // has to be told. The other two factors change nothing in that list.
                user->appMfa = false;
                user->appSecret.clear();
                CredentialsChanged();
            }
            return Ok();
        }
    }
    if (post && is({"devices"})) return SaveDevice(body);
    return Status(404, "Not found");
}

// Used by both device routes, with a valid token and with one just signed out. A later report for
// the same deviceId replaces the earlier.
LocalCloud::Answer LocalCloud::SaveDevice(const json &body) {
    const std::string deviceId = Text(body.value("deviceInfo", json::object()), "deviceId");
    if (deviceId.empty()) return Refused("Field cannot be empty: deviceId");
    devices_[deviceId] = body;
    return Ok();
}

// Null for an empty or unknown token, and also for one whose second factor is still due, which
// keeps a half-finished sign-in away from everything behind this check. The pointer leads into
// users_ and is for use under the mutex only.
LocalCloud::User *LocalCloud::Authorise(const std::string &bearer) {
    auto it = tokens_.find(bearer);
    if (bearer.empty() || it == tokens_.end() || !it->second.full) return nullptr;
    auto user = users_.find(it->second.userId);
    return user == users_.end() ? nullptr : &user->second;
}

// Compares exactly, upper and lower case included. An empty e-mail finds nobody.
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

// The common end of the password, access-key and single sign-on roads, so second factors apply to
// all three. A user without any gets a full token at once.
LocalCloud::Answer LocalCloud::SignIn(User &user) {
    const std::string token = RandomHex(16);
    if (!user.emailMfa && !user.smsMfa && !user.appMfa) {
        tokens_[token] = {user.userId, true};
        return SignInAnswer(user, token);
    }
    // A second factor is due: the answer carries the challenge, and its token is good for
    // nothing until the access-code sign-in has completed it.
    user.accessCode = RandomHex(16);
    user.emailAccepted.clear();
    user.smsAccepted.clear();
    user.appAccepted.clear();
    tokens_[token] = {user.userId, false};
    // HTTP 200 with "succeeded" false, yet with data: the access code, and flags for the factors
    // that are due.
    json challenge = Envelope("Unfulfilled MFA authentication", kRefusedCode + 1);
    challenge["data"] = UserJson(user, token);
    challenge["data"]["smsPhoneNumber"] = user.phoneNumber;
    return {200, challenge};
}

LocalCloud::Answer LocalCloud::SignInAnswer(User &user, const std::string &token) {
    // In UserJson the three flags tell the user's settings, but a client reads them in a sign-in
    // answer as factors still open. Left as they are, they would send it back to asking for codes.
    // The mfa-settings route reports the real settings.
    json data = UserJson(user, token);
    // A completed sign-in reports no open second factor.
    for (const char *key : {"emailAuthEnabled", "smsAuthEnabled", "appAuthEnabled"})
        data[key] = false;
    data["accessCode"] = "";
    return Ok(data);
}

// at() throws for an unknown account. That cannot happen as long as an account is named in
// accountNames_ before a user gets it, as the constructor and AddUser both do.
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

// Membership comes from the "users" list of the demo document alone. A user who signs up later has
// a new random id that is in no such list, and so sees no network.
bool LocalCloud::SeesNetwork(const User &user, const Network &network) const {
    for (const json &id : network.doc.value("users", json::array()))
        if (id.is_string() && id.get<std::string>() == user.userId) return true;
    return false;
}

// Built anew for each answer from the document and the present members, so there is no stored copy
// to keep up to date. Optional sections fall back to defaults.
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
    // These stay at "1" for good, as their sections do not change while the cloud runs. Only
    // memberConfVersion moves.
    for (const char *key : kOtherVersions) record[key] = "1";
    json members = json::array();
    for (const Member &member : network.members) members.push_back(member.record);
    record["memberConf"] = members;
    return record;
}

// A network must both belong to the account and list the user. Switching accounts thus changes the
// list even for a user who belongs to networks in several.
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
    // Goes by what the daemon says it holds. A network it names but may not see, or that does not
    // exist, is left out of the answer without an error.
    for (const json &held : body.value("networks", json::array())) {
        const std::string id = Text(held, "networkId");
        for (const Network &network : networks_) {
            if (Text(network.doc, "networkId") != id ||
                Text(network.doc, "accountId") != accountId || !SeesNetwork(user, network))
                continue;
            // The full record is sent either way, and the flag says whether the member list is
            // news. A daemon holding version "3" of a network now at "4" gets true; one that sends
            // no version gets true as well, since the empty text differs.
            json record = NetworkRecord(network);
            // Only the member list changes here; the daemon takes it over without a restart.
            record["confUpdate"]["updateMemberConf"] =
                Text(held, "memberConfVersion") != record["memberConfVersion"];
            list.push_back(record);
        }
    }
    return Ok({{"networkConf", list}, {"proxyConf", json::array()}, {"dnsConf", json::array()}});
}

// Enters a device into one or more networks, or renews its keys there. The same user and device
// keep their member, node id and addresses however often they register.
LocalCloud::Answer LocalCloud::Register(const User &user, const json &body) {
    if (Text(body, "userId") != user.userId) return Status(403, "Forbidden");
    const std::string deviceId = Text(body, "deviceId");
    if (deviceId.empty()) return Refused("Field cannot be empty: deviceId");
    const json keys = body.value("keys", json::array());
    if (!keys.is_array() || keys.empty()) return Refused("Array cannot be empty: keys");
    // Checked in full before anything changes.
    std::vector<Network *> targets;
    // targets[i] ends up belonging to keys[i], which the second loop depends on. One bad key
    // refuses the whole request, so a device is never entered in only some of its networks. The
    // pointers hold because networks_ does not change after construction.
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
            // Taken and counted on in one step, so no two members of a network share a host
            // number. The same number ends both the IPv4 and the IPv6 address.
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
                           // The engine gives every tun device its IPv6 address with /96.
                           {"ipv6PrefixLen", addresses.value("ipv6PrefixLen", 96)},
                           {"port", addresses["port"]},
                           {"httpProxyPort", 0},
                           {"socksProxyPort", 0},
                           {"proxyDomains", json::array()}};
            network.members.push_back({user.userId, deviceId, record});
            // Taken after the push, since growing the vector may move its elements. Naming one
            // network twice in a request finds this member the second time and adds no other.
            member = &network.members.back();
        }
        // Done for new and known members alike, so a device that made new keys replaces its old
        // ones.
        for (const char *field : {"channelPublicKey", "ckcPublicKey", "pqcSignPublicKey"})
            member->record[field] = Text(key, field);
        member->record["pqcDsAlgoType"] =
            Text(key, "pqcDsAlgoType").empty() ? "ml-dsa-44" : Text(key, "pqcDsAlgoType");
        // Raised at every registration, even with unchanged keys. Pull compares this number, so it
        // is what makes the other nodes take over the new member or keys.
        ++network.memberVersion;
        data.push_back(member->record);
    }
    return Ok(data);
}

// One code for each recipient: a new one replaces the last, which then fails. The type is kept for
// TakeCode, and the mailbox is called with the mutex held, so it must not call back into the
// cloud.
LocalCloud::Answer LocalCloud::SendCode(const std::string &to, const std::string &type) {
    if (to.empty()) return Refused("Recipient required");
    const std::string code = RandomDigits(6);
    codes_[to] = {code, type, false};
    if (mailbox_) mailbox_(to, code);
    return Ok();
}

// Says yes once and leaves the code in place, without regard to its type.
bool LocalCloud::CheckCode(const std::string &to, const std::string &code) {
    auto it = codes_.find(to);
    if (to.empty() || code.empty() || it == codes_.end() || it->second.code != code ||
        it->second.checked)
        return false;
    it->second.checked = true;  // a code is good for one check
    return true;
}

// Uses a code up by erasing it, and does not ask whether it was checked before. On the sign-up
// road one code is sent, checked by CheckCode and then taken here; a second taking fails. An empty
// `type` accepts any kind.
bool LocalCloud::TakeCode(const std::string &to, const std::string &code, const std::string &type) {
    auto it = codes_.find(to);
    if (to.empty() || code.empty() || it == codes_.end() || it->second.code != code ||
        (!type.empty() && it->second.type != type))
        return false;
    codes_.erase(it);
    return true;
}

LocalCloud::Answer LocalCloud::SignUp(const json &body) {
    const std::string email = Text(body, "email");
    const std::string password = Text(body, "password");
    if (email.find('@') == std::string::npos) return Refused("Incorrect email");
    if (password.size() < 8) return Refused("Password too short");
    if (FindByEmail(email)) return Refused("Email already registered");
    // Last of the tests on purpose: a short password or a taken e-mail is refused while the code
    // is still unused, so the person can correct the form and send the same code again.
    if (!TakeCode(email, Text(body, "verificationCode"), "1001"))
        return Refused("Email code error");
    // The empty token means that signing up does not sign in; the client does that next.
    return Ok(UserJson(AddUser(email, password), ""));
}

LocalCloud::User &LocalCloud::AddUser(const std::string &email, const std::string &password) {
    // A new user comes with a team account of its own, and no network yet.
    User user;
    user.userId = "u-" + RandomHex(6);
    user.email = email;
    user.password = password;
    user.accessKeyId = "ak-" + RandomHex(12);
    user.createdTime = NowMs();
    const std::string accountId = "acc-" + RandomHex(6);
    // The part before the '@' names the team: "kim@host" gives "kim's team".
    accountNames_[accountId] = email.substr(0, email.find('@')) + "'s team";
    user.accounts.push_back(accountId);
    user.currentAccount = accountId;
    // The reference is to the stored user and not to the local one, so callers may change it and
    // return it further.
    User &added = users_[user.userId] = user;
    CredentialsChanged();
    return added;
}

// Starts a flow that the browser continues on the provider's pages and SsoFinish ends. It is
// refused until MountIdentityProvider has set the base address.
LocalCloud::Answer LocalCloud::SsoInit(const json &body) {
    const std::string provider = Text(body, "provider");
    const std::string callback = Text(body, "callbackUrl");
    if (identityProvider_.empty()) return Refused("Single sign-on is not available");
    // Only lower-case letters are let through, so the provider's name can go into the address
    // below without encoding.
    if (provider.empty() ||
        provider.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
        return Refused("Incorrect provider");
    if (callback.rfind("http://", 0) != 0 && callback.rfind("https://", 0) != 0)
        return Refused("Incorrect callbackUrl");
    const std::string state = RandomHex(16);
    // The last two fields, e-mail and code, stay empty until the approve page fills them. An empty
    // code is the sign of a flow not yet approved.
    ssoFlows_[state] = {provider, callback, "", ""};
    return Ok({{"authorizationUrl",
                identityProvider_ + "/sso/authorize?provider=" + provider + "&state=" + state},
               {"state", state}});
}

LocalCloud::Answer LocalCloud::SsoFinish(const json &body, bool registering) {
    const std::string state = Text(body, "state");
    auto flow = ssoFlows_.find(state);
    // The test for an empty code matters: without it, a request giving the state but no code would
    // match a flow nobody has approved.
    if (flow == ssoFlows_.end() || flow->second.code.empty() ||
        flow->second.code != Text(body, "code"))
        return Refused("Incorrect code or state");
    // Copied before the erase, which destroys the flow it comes from. The flow is gone even if the
    // next step refuses, so a person told to sign up first starts again with sso-init.
    const std::string email = flow->second.email;
    ssoFlows_.erase(flow);  // a code signs in once
    User *user = FindByEmail(email);
    if (!user && !registering) return Refused("No account for " + email + ": sign up first");
    // Signing up through the provider makes the account; its password is never told.
    if (!user) user = &AddUser(email, RandomHex(16));
    return SignIn(*user);
}

// Call it once the address is known, as the links in SsoInit's answers are built on it. The
// handlers keep `this` and take the mutex themselves, because these requests do not go through
// Handle.
void LocalCloud::MountIdentityProvider(httplib::Server &server, const std::string &baseUrl) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        identityProvider_ = baseUrl;
    }
    server.Get(
        "/sso/authorize", [this](const httplib::Request &request, httplib::Response &response) {
            const std::string state = request.get_param_value("state");
            std::string users;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                // Past this test the state is one of the hex strings SsoInit made, so it can be
                // put into the links and the form as it stands.
                if (!ssoFlows_.count(state)) {
                    response.status = 400;
                    response.set_content("Unknown sign-in\n", "text/plain");
                    return;
                }
                // Each e-mail is written in two ways: percent-encoded inside the link's query and
                // HTML-escaped where it is shown. The lock ends with the list, before the page is
                // put together.
                for (const auto &[id, user] : users_)
                    users += "<li><a href=\"/sso/approve?state=" + state +
                             "&amp;email=" + PercentEncoded(user.email) + "\">" +
                             HtmlEscaped(user.email) + "</a></li>";
            }
            response.set_content(
                // Light links on the dark page: the browser's own blue does not read on it.
                "<!doctype html><html><head><meta charset=\"utf-8\"><title>Local identity "
                "provider</title><style>body{font-family:sans-serif;background:#111;color:#eee;"
                "padding:16px}a{color:#8ecbff}a:visited{color:#d0b4ff}</style></head><body>"
                "<h3>Local identity provider</h3><p>The local cloud's "
                "stand-in for Google, GitHub and Microsoft. Sign in as:</p><ul>" +
                    users +
                    "</ul><form action=\"/sso/approve\" method=\"get\"><input type=\"hidden\" "
                    "name=\"state\" value=\"" +
                    state +
                    "\"><input name=\"email\" type=\"email\" placeholder=\"another e-mail\" "
                    "required> <button type=\"submit\">Continue</button></form></body></html>",
                "text/html");
        });
    server.Get(
        "/sso/approve", [this](const httplib::Request &request, httplib::Response &response) {
            const std::string state = request.get_param_value("state");
            const std::string email = request.get_param_value("email");
            std::lock_guard<std::mutex> guard(mutex_);
            auto flow = ssoFlows_.find(state);
            // Any text with an '@' will do, known user or not. SsoFinish decides later whether an
            // unknown one is refused or signed up.
            if (flow == ssoFlows_.end() || email.find('@') == std::string::npos) {
                response.status = 400;
                response.set_content("Unknown sign-in or e-mail\n", "text/plain");
                return;
            }
            // Approving the same flow again overwrites both fields, so only the code of the last
            // approval works.
            flow->second.email = email;
            flow->second.code = RandomHex(16);
            // Back to the address the client gave at sso-init, and nowhere else.
            const std::string &callback = flow->second.callbackUrl;
            // A callback that already has a query is continued with '&', any other starts one with
            // '?'. Code and state are hex and need no encoding.
            response.set_redirect(callback + (callback.find('?') == std::string::npos ? "?" : "&") +
                                  "code=" + flow->second.code + "&state=" + state);
        });
    // A fixed page for a callback address that points at this server. It reads no shared state, so
    // it takes no lock.
    server.Get("/client-callback", [](const httplib::Request &, httplib::Response &response) {
        response.set_content("Signed in: the program takes it from here.\n", "text/plain");
    });
}

LocalCloud::Answer LocalCloud::ResetPassword(const json &body) {
    User *user = FindByEmail(Text(body, "email"));
    const std::string password = Text(body, "password");
    // Tested before the code is taken, so a password that is too short does not cost the person
    // the code.
    if (password.size() < 8) return Refused("Password too short");
    // Only a code sent with type "1002" counts, so one sent for sign-up cannot reset a password.
    // An unknown e-mail gets the same answer as a wrong code.
    if (!user || !TakeCode(user->email, Text(body, "verificationCode"), "1002"))
        return Refused("Incorrect email or verification code");
    // The loop below goes on from what erase returns, because the erased iterator can no longer be
    // advanced. It drops full and waiting tokens of this user alike and leaves other users signed
    // in.
    user->password = password;
    // The old password's sign-ins end with it.
    for (auto it = tokens_.begin(); it != tokens_.end();)
        it = it->second.userId == user->userId ? tokens_.erase(it) : std::next(it);
    CredentialsChanged();
    return Ok();
}

// Prepares an authenticator without touching the user: the secret waits in authenticators_ until
// EnableAuthenticator sees a correct code from it. An abandoned set-up therefore leaves sign-in as
// it was.
LocalCloud::Answer LocalCloud::GenerateAuthenticator(const std::string &bearer, const json &body) {
    User *user = FindByEmail(Text(body, "email"));
    // The signed-in user for itself, or a sign-in that waits for this factor.
    if (!user || (Authorise(bearer) != user && user->accessCode.empty()))
        return Status(401, "Unauthorized");
    const std::string id = "auth-" + RandomHex(8);
    const std::string secret = Base32(RandomBytes(20));
    authenticators_[id] = {user->userId, secret};
    std::string backup;
    // Eight codes of eight digits, one a line, with no line break before the first or after the
    // last.
    for (int i = 0; i < 8; ++i) backup += (i ? "\n" : "") + RandomDigits(8);
    // The QR code carries the same secret as secretKey. If the picture cannot be made, its field
    // is empty and the secret can still be typed in by hand.
    return Ok({{"secretKey", secret},
               {"qrcodeURI", QrCodePng("otpauth://totp/Zelvor:" + user->email +
                                       "?secret=" + secret + "&issuer=Zelvor")},
               {"authenticatorId", id},
               {"backupCodes", backup}});
}

// Called for a signed-in user and for a sign-in waiting on this factor; in both cases the caller
// has found the user. The id must belong to that user, so nobody can enable a set-up begun by
// another.
LocalCloud::Answer LocalCloud::EnableAuthenticator(User &user, const json &body) {
    auto it = authenticators_.find(Text(body, "authenticatorId"));
    if (it == authenticators_.end() || it->second.userId != user.userId)
        return Refused("Incorrect authenticatorId");
    // A wrong code leaves the prepared authenticator in place, so the person can try the next one
    // without scanning again.
    if (!AuthenticatorAccepts(it->second.secret, Text(body, "verificationCode")))
        return Refused("App code error");
    user.appMfa = true;
    // Replaces the secret of an earlier authenticator, whose codes stop working from here on. The
    // prepared entry is then erased, so its id works once.
    user.appSecret = it->second.secret;
    authenticators_.erase(it);
    CredentialsChanged();
    return Ok();
}

}  // namespace zelvor::localcloud
