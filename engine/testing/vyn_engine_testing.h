// What the daemon's tests need of the engine beyond its public interface. Only tests link the
// target that provides this header.
#ifndef VYN_ENGINE_TESTING_H
#define VYN_ENGINE_TESTING_H

#include <stdint.h>

// The start configuration check that start_vyn runs before an instance is given a slot: 0
// when the text may start an instance, -1 at the first finding, which is printed on standard
// output. The daemon's builder tests check their output against it.
int validate_json(const char *text);

// What the engine's node-conf reader takes of the post-quantum signature keys in a start
// configuration, so that the builder's tests can show the engine loads the keys it writes.
struct vyn_testing_pqc_sign_keys {
    int read;           // the reader made a record of the text
    int public_loaded;  // a peer or local public key was loaded
    uint64_t public_length;
    uint64_t private_length;
};
struct vyn_testing_pqc_sign_keys vyn_testing_read_pqc_sign_keys(const char *text);

#endif
