// Placeholder daemon entry until the local API server lands.
#include <cstdio>

#define ZELVOR_EXPORT __attribute__((visibility("default")))

ZELVOR_EXPORT int RunMain(int /*argc*/, char ** /*argv*/) {
    std::fprintf(stderr, "zelvord: the daemon is not part of this build yet\n");
    return 1;
}

ZELVOR_EXPORT int RunMainDaemon(int argc, char **argv) {
    return RunMain(argc, argv);
}
