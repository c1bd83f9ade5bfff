#include "domain/core/json_record.h"

#include <charconv>

namespace json_record {

void Reader::looseInteger(const char *key, JInt &field) const {
    auto it = m_obj.find(key);
    if (it == m_obj.end()) return;
    // Any value other than an integer goes through its text form: "3" parses, while 2.5, "x"
    // and null do not.
    std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    const char *begin = text.data();
    const char *end = begin + text.size();
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && *begin == '-') return;
    }
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (begin != end && ec == std::errc() && ptr == end) field = value;
}

Json parse(const std::string &text) {
    try {
        return Json::parse(text);
    } catch (const Json::parse_error &e) {
        throw JsonTypeError(std::string("not JSON: ") + e.what());
    }
}

}  // namespace json_record
