#pragma once
// Strict reading and ordered writing of the JSON records the program exchanges with the cloud,
// the daemon library and the preference store.
//
// The consumers of these records (the daemon's member registration and connect calls, the
// network cache) receive our rewrite, not the text that came in, so keys are written in a fixed
// order and a value of the wrong JSON type is refused rather than converted: a record that reads
// is one the daemon will read the same way.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

// Keeps object keys in insertion order (QJsonObject would sort them).
using Json = nlohmann::ordered_json;

using JText = std::optional<std::string>;
using JInt = std::optional<std::int64_t>;
using JBool = std::optional<bool>;

// A known key holds a value of another JSON type than its field, or a required key is missing.
class JsonTypeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace json_record {

// Records mark themselves with this member type (ZELVOR_JSON_FIELDS does it).
template <class T>
concept Record = requires {
    typename T::IsJsonRecord;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
T read(const Json &j);
template <class T>
Json write(const T &record);

[[noreturn]] inline void fail(const char *key, const char *expected) {
    throw JsonTypeError(std::string("\"") + key + "\" must be " + expected);
}

inline bool isNull(const Json &obj, const char *key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null();
}

// One value of a known type; `key` only names the place in an error.
template <class T>
T readValue(const Json &v, const char *key) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) fail(key, "text");
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) fail(key, "a boolean");
        return v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (!v.is_number_integer()) fail(key, "an integer");
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(key, "a 64-bit integer");
        return v.get<std::int64_t>();
    } else if constexpr (Record<T>) {
        if (!v.is_object()) fail(key, "an object");
        return read<T>(v);
    } else if constexpr (IsVector<T>::value) {
        if (!v.is_array()) fail(key, "an array");
        T out;
        out.reserve(v.size());
        for (const auto &e : v) out.push_back(readValue<typename T::value_type>(e, key));
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no JSON reading for this field type");
    }
}

template <class T>
Json writeValue(const T &value) {
    if constexpr (Record<T>) {
        return write(value);
    } else if constexpr (IsVector<T>::value) {
        Json arr = Json::array();
        for (const auto &e : value) arr.push_back(writeValue(e));
        return arr;
    } else {
        return Json(value);
    }
}

// Fills a record's fields from a JSON object.
class Reader {
  public:
    explicit Reader(const Json &obj) : m_obj(obj) {}

    // Optional field: a missing key or null leaves it absent.
    template <class T>
    void operator()(const char *key, std::optional<T> &field) const {
        if (isNull(m_obj, key)) return;
        field = readValue<T>(m_obj.at(key), key);
    }
    // A record or list that is never absent: a missing key or null reads as empty.
    template <class T>
    requires(Record<T> || IsVector<T>::value) void operator()(const char *key, T &field) const {
        if (isNull(m_obj, key)) return;
        field = readValue<T>(m_obj.at(key), key);
    }
    template <class T>
    void required(const char *key, T &field) const {
        if (isNull(m_obj, key)) fail(key, "present");
        field = readValue<T>(m_obj.at(key), key);
    }
    // Any JSON value, carried as it came (null when missing).
    void anyValue(const char *key, Json &field) const {
        auto it = m_obj.find(key);
        field = it == m_obj.end() ? Json() : *it;
    }
    // A list of any JSON values that is never absent.
    void anyList(const char *key, std::vector<Json> &field) const {
        if (isNull(m_obj, key)) return;
        const Json &v = m_obj.at(key);
        if (!v.is_array()) fail(key, "an array");
        field.assign(v.begin(), v.end());
    }
    // The one number that the cloud may also send as decimal text: an integer is taken as it
    // is, any other value through its text form, and absent when that is no decimal integer.
    void looseInteger(const char *key, JInt &field) const;
    template <class T>
    void omitWhenAbsent(const char *key, std::optional<T> &field) const {
        (*this)(key, field);
    }

  private:
    const Json &m_obj;
};

// Writes a record's fields in declaration order; absent values become null.
class Writer {
  public:
    explicit Writer(Json &obj) : m_obj(obj) {}

    template <class T>
    void operator()(const char *key, const std::optional<T> &field) const {
        m_obj[key] = field ? writeValue(*field) : Json();
    }
    template <class T>
    void operator()(const char *key, const T &field) const {
        m_obj[key] = writeValue(field);
    }
    template <class T>
    void required(const char *key, const T &field) const {
        m_obj[key] = writeValue(field);
    }
    void anyValue(const char *key, const Json &field) const { m_obj[key] = field; }
    void anyList(const char *key, const std::vector<Json> &field) const {
        m_obj[key] = Json::array();
        for (const auto &e : field) m_obj[key].push_back(e);
    }
    void looseInteger(const char *key, const JInt &field) const { (*this)(key, field); }
    template <class T>
    void omitWhenAbsent(const char *key, const std::optional<T> &field) const {
        if (field) m_obj[key] = writeValue(*field);
    }

  private:
    Json &m_obj;
};

template <class T>
T read(const Json &j) {
    if (!j.is_object()) throw JsonTypeError("a record must be a JSON object");
    T record{};
    T::fields(record, Reader(j));
    return record;
}

template <class T>
Json write(const T &record) {
    Json obj = Json::object();
    T::fields(record, Writer(obj));
    return obj;
}

// Compact text, keys in their order; text that is not valid UTF-8 is repaired rather than thrown.
inline std::string dump(const Json &j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Parses text as JSON; throws JsonTypeError when it is not JSON at all.
Json parse(const std::string &text);

}  // namespace json_record

// Declares the field list of a record. The body names every field once, in JSON order:
//     ZELVOR_JSON_FIELDS(IndexConf) { v("nodeId", s.nodeId); ... }
#define ZELVOR_JSON_FIELDS(Type)                   \
    using IsJsonRecord = void;                     \
    bool operator==(const Type &) const = default; \
    template <class S, class V>                    \
    static void fields(S &s, const V &v)

// fromMap / toMap / toJson, the names the network records use.
#define ZELVOR_MAP_CODEC(Type)             \
    static Type fromMap(const Json &j) {   \
        return json_record::read<Type>(j); \
    }                                      \
    Json toMap() const {                   \
        return json_record::write(*this);  \
    }                                      \
    std::string toJson() const {           \
        return json_record::dump(toMap()); \
    }
