/*
 * Hands a test's text to the engine's C functions as a C string, and copies the key reader's
 * record into EnginePqcKeys with its number flags turned into bools.
 */
#include "engine_check.h"

#include "vyn_engine_testing.h"

namespace zelvor::test {

int EngineValidate(const std::string &text) {
    return validate_json(text.c_str());
}

EnginePqcKeys EngineReadPqcKeys(const std::string &text) {
    const vyn_testing_pqc_sign_keys read = vyn_testing_read_pqc_sign_keys(text.c_str());
    EnginePqcKeys keys;
    keys.read = read.read != 0;
    keys.publicLoaded = read.public_loaded != 0;
    keys.publicLength = read.public_length;
    keys.privateLength = read.private_length;
    return keys;
}

}  // namespace zelvor::test
