// Reading JSON with defaults, checking requests and building the response envelope.
//
// A getter never fails: a missing key, a member of another JSON type or a value that is not an
// object gives the caller's default, and no type is ever converted into another. A result is a
// response envelope whose success is decided by its "message" alone; request checkers write the
// first failure into an envelope that is still built as "succeeded", so later checks skip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor {

using json = nlohmann::json;

std::string GetStr(const json &j, const std::string &key, const std::string &def);
int32_t GetInt(const json &j, const std::string &key, int32_t def);
int64_t GetLong(const json &j, const std::string &key, int64_t def);
bool GetBool(const json &j, const std::string &key, bool def);
double GetDouble(const json &j, const std::string &key, double def);
json GetJson(const json &j, const std::string &key);

// Texts from outside (request bodies, texts inside them, cloud replies) nest no deeper than
// this; a deeper text is refused before it is parsed, since copying, writing and comparing
// documents recurse once per level and would overflow a thread's stack.
constexpr size_t kMaxJsonDepth = 128;
bool JsonDepthWithin(std::string_view text, size_t maxDepth = kMaxJsonDepth);
// The text as JSON, or a discarded value when it does not parse or nests too deep.
json ParseJson(std::string_view text);

void RemoveJsonKey(json &j, const std::string &key);
void SetJsonIf(json &j, const std::string &key, const std::string &value);
void SetJsonIf(json &j, const std::string &key, int64_t value);
// The file parsed as one JSON document, or null when it cannot be opened; a file that is not
// exactly one document raises the parser's error.
json File2JsonObj(const std::string &path);

json InitResponse(const std::string &message);
json InitResponseOK();
bool IsResponseOK(const json &response);
// Where an answer leaves the daemon or an export: an envelope's "succeeded" tells the truth
// ("message" "success" or not); anything else passes unchanged.
void SealEnvelope(json &answer);
std::string JsonObj2Str(const json &j);

void CheckJsonNoField(const json &j, json &response, const std::string &key);
void CheckJsonFieldCannotEmpty(const json &j, json &response, const std::string &key);
void CheckJsonFieldMustObject(const json &j, json &response, const std::string &key);
void CheckJsonFieldMustArray(const json &j, json &response, const std::string &key);
void CheckJsonFieldMustInteger(const json &j, json &response, const std::string &key);
void CheckJsonArrayCannotEmpty(const json &j, json &response, const std::string &key);

int64_t str2long(const std::string &text, int32_t def);
int64_t str2longlong(const std::string &text, int32_t def);
std::string bool2str(bool value);
bool str2bool(const std::string &text, bool def);

// Calls fn for every element of a list member as the cloud's readers walk it: by index up to
// the value's size, so null and {} give nothing, and a text, number, boolean or object with
// members raises the JSON library's type error.
template <typename Fn>
void ForEachElement(const json &list, Fn &&fn) {
    for (size_t i = 0; i < list.size(); ++i) fn(list[i]);
}

// Replaces list with the records of the list member `key`, each read by its from_json.
template <typename Record>
void ReadList(const json &j, const std::string &key, std::vector<Record> &list) {
    list.clear();
    ForEachElement(GetJson(j, key), [&list](const json &element) {
        Record record;
        from_json(element, record);
        list.push_back(std::move(record));
    });
}

// Replaces list with the texts of the list member `key`.
inline void ReadTexts(const json &j, const std::string &key, std::vector<std::string> &list) {
    list.clear();
    ForEachElement(GetJson(j, key),
                   [&list](const json &element) { list.push_back(element.get<std::string>()); });
}

}  // namespace zelvor
