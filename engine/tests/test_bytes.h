// Small helpers shared by the engine's crypto tests.
#ifndef VYN_TEST_BYTES_H
#define VYN_TEST_BYTES_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Converts between bytes and hex text and loads whole files; an odd last digit is dropped, so
// "abc" gives the single byte 0xab.
inline Bytes from_hex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string to_hex(const uint8_t *p, size_t n) {
    std::string s;
    // Two digits and the terminating zero that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}
inline std::string to_hex(const Bytes &b) {
    return to_hex(b.data(), b.size());
}

// A file that cannot be opened gives an empty string, not an error.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

#endif
