// The engine's own check and reader of the start configuration, for the builder's tests.
#pragma once

#include <cstdint>
#include <string>

namespace zelvor::test {

// validate_json of the engine: 0 when the text may start an instance.
int EngineValidate(const std::string &text);

struct EnginePqcKeys {
    bool read = false;  // the reader made a record
    bool publicLoaded = false;
    uint64_t publicLength = 0;
    uint64_t privateLength = 0;
};
// What the engine's reader took of the post-quantum signature keys.
EnginePqcKeys EngineReadPqcKeys(const std::string &text);

}  // namespace zelvor::test
