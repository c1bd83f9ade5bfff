// What the daemon's tests need of the engine beyond its public interface. Only tests link the
// target that provides this header.
#ifndef VYN_ENGINE_TESTING_H
#define VYN_ENGINE_TESTING_H

// The start configuration check that start_vyn runs before an instance is given a slot: 0
// when the text may start an instance, -1 at the first finding, which is printed on standard
// output. The daemon's builder tests check their output against it.
int validate_json(const char *text);

#endif
