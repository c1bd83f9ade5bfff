/*
 * Looks up members through one helper, Member, so the getters, the envelope functions and the
 * request checkers share one rule for missing keys and non-objects. Request checks are meant to
 * run in sequence on one envelope: a specific check first runs a more basic one and goes on only
 * while the message is still "success". The text functions refuse deep nesting before the parser
 * runs and turn text into numbers and booleans with a fallback.
 */
#include "json_util.h"

#include <fstream>
#include <stdexcept>

#include "misc_util.h"

namespace zelvor {

namespace {

// The pointer looks into j, so it is valid only while j lives unchanged. A member that is present
// with the value null gives a pointer, not nullptr.
const json *Member(const json &j, const std::string &key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

}  // namespace

std::string GetStr(const json &j, const std::string &key, const std::string &def) {
    const json *m = Member(j, key);
    if (!m || !m->is_string()) return def;
    return StrTrim(m->get_ref<const std::string &>());
}

// Going through unsigned types makes the wrap well defined: 4294967297 gives 1, and -1 becomes
// 2^64-1 and comes back as -1.
int32_t GetInt(const json &j, const std::string &key, int32_t def) {
    const json *m = Member(j, key);
    if (!m || !m->is_number_integer()) return def;
    // Larger values keep their low 32 bits, as the cloud's readers always did.
    return static_cast<int32_t>(static_cast<uint32_t>(m->get<uint64_t>()));
}

// An unsigned value above the signed range wraps: 18446744073709551615 gives -1.
int64_t GetLong(const json &j, const std::string &key, int64_t def) {
    const json *m = Member(j, key);
    if (!m || !m->is_number_integer()) return def;
    return static_cast<int64_t>(m->get<uint64_t>());
}

bool GetBool(const json &j, const std::string &key, bool def) {
    const json *m = Member(j, key);
    if (!m || !m->is_boolean()) return def;
    return m->get<bool>();
}

// An integer does not count as a double: 3.0 is read, 3 gives def.
double GetDouble(const json &j, const std::string &key, double def) {
    const json *m = Member(j, key);
    if (!m || !m->is_number_float()) return def;
    return m->get<double>();
}

json GetJson(const json &j, const std::string &key) {
    const json *m = Member(j, key);
    return m ? *m : json();
}

// Counts open brackets without checking that the kinds match: with maxDepth 2, "[[1]]" passes and
// "[[[" fails at its third bracket.
bool JsonDepthWithin(std::string_view text, size_t maxDepth) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets behind it stay uncounted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// A text refused for its depth gives the same discarded value as a syntax error, so a caller
// cannot tell the two apart.
json ParseJson(std::string_view text) {
    if (!JsonDepthWithin(text)) return json(json::value_t::discarded);
    return json::parse(text, nullptr, false);
}

// Erasing by key raises a type error on anything but an object, hence the guard.
void RemoveJsonKey(json &j, const std::string &key) {
    if (j.is_object()) j.erase(key);
}

// An empty value leaves a member that is already there as it is; it does not remove it.
void SetJsonIf(json &j, const std::string &key, const std::string &value) {
    if (!value.empty()) j[key] = value;
}

void SetJsonIf(json &j, const std::string &key, int64_t value) {
    if (value != 0) j[key] = value;
}

json File2JsonObj(const std::string &path) {
    if (!FileExists(path)) return json();
    std::ifstream in(path);
    return json::parse(in);
}

json InitResponse(const std::string &message) {
    return json{{"message", message}, {"succeeded", true}, {"code", 200000000}};
}

json InitResponseOK() {
    return InitResponse("success");
}

bool IsResponseOK(const json &response) {
    const json *m = Member(response, "message");
    return m && m->is_string() && m->get_ref<const std::string &>() == "success";
}

void SealEnvelope(json &answer) {
    if (!answer.is_object() || !answer.contains("succeeded")) return;
    answer["succeeded"] = IsResponseOK(answer);
}

// Invalid UTF-8 is written as the replacement character, where the library's default handler would
// throw.
std::string JsonObj2Str(const json &j) {
    const json &out = j.is_null() ? InitResponse("Nullptr error") : j;
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member that holds null counts as present here.
void CheckJsonNoField(const json &j, json &response, const std::string &key) {
    if (!IsResponseOK(response)) return;
    if (!Member(j, key)) response["message"] = "No field: " + key;
}

void CheckJsonFieldCannotEmpty(const json &j, json &response, const std::string &key) {
    CheckJsonNoField(j, response, key);
    if (!IsResponseOK(response)) return;
    // A value that is not a string also reads as "" here, so the number 5 is reported as empty.
    if (GetStr(j, key, "").empty()) response["message"] = "Field cannot be empty: " + key;
}

void CheckJsonFieldMustObject(const json &j, json &response, const std::string &key) {
    CheckJsonNoField(j, response, key);
    if (!IsResponseOK(response)) return;
    // The dereference relies on the check above: a message that is still "success" means the key
    // was found.
    if (!Member(j, key)->is_object()) response["message"] = "Field must be object: " + key;
}

void CheckJsonFieldMustArray(const json &j, json &response, const std::string &key) {
    CheckJsonNoField(j, response, key);
    if (!IsResponseOK(response)) return;
    if (!Member(j, key)->is_array()) response["message"] = "Field must be array: " + key;
}

void CheckJsonFieldMustInteger(const json &j, json &response, const std::string &key) {
    CheckJsonNoField(j, response, key);
    if (!IsResponseOK(response)) return;
    if (!Member(j, key)->is_number_integer()) response["message"] = "Field must be integer: " + key;
}

void CheckJsonArrayCannotEmpty(const json &j, json &response, const std::string &key) {
    CheckJsonFieldMustArray(j, response, key);
    if (!IsResponseOK(response)) return;
    if (Member(j, key)->empty()) response["message"] = "Array cannot be empty: " + key;
}

// A numeric start is enough: "12ab" gives 12. Having no digits and being out of range both raise
// errors derived from logic_error, so both give def.
int64_t str2long(const std::string &text, int32_t def) {
    try {
        return std::stol(text, nullptr, 10);
    } catch (const std::logic_error &) {
        return def;
    }
}

int64_t str2longlong(const std::string &text, int32_t def) {
    try {
        return std::stoll(text, nullptr, 10);
    } catch (const std::logic_error &) {
        return def;
    }
}

std::string bool2str(bool value) {
    return value ? "true" : "false";
}

// Only ASCII case is ignored: "TRUE" gives true, while "1" and " true" give def.
bool str2bool(const std::string &text, bool def) {
    std::string lower = text;
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "true") return true;
    if (lower == "false") return false;
    return def;
}

}  // namespace zelvor
