// Text helpers that every configuration reader uses (their checks of listen texts, host names
// and items are declared in vyn_conf_file.h). Internal to the configuration readers.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vyn_conf_text {

// The text of a member value: JSON null reads as an empty text, numbers and booleans as their
// JSON text.
inline const char *text_of(json_object *value) {
    const char *s = value ? json_object_get_string(value) : nullptr;
    return s ? s : "";
}

// At most field_size - 1 characters of the text, then the terminating zero.
inline void copy_text(char *field, size_t field_size, const char *text) {
    const size_t n = strnlen(text, field_size - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

// A decimal number at the start of the text (0 when there is none).
inline uint64_t read_u64(const char *text) {
    return strtoull(text, nullptr, 10);
}

// Whether an attribute text (null reads as empty) holds the letter.
inline bool has_letter(const char *attribute, char letter) {
    return attribute != nullptr && strchr(attribute, letter) != nullptr;
}

// A member that is a JSON array, else null.
inline json_object *array_of(json_object *parent, const char *name) {
    json_object *a = nullptr;
    if (!json_object_object_get_ex(parent, name, &a) || !json_object_is_type(a, json_type_array))
        return nullptr;
    return a;
}

}  // namespace vyn_conf_text
