// The daemon's service program: everything it does lives in libzelvord.
int RunMainDaemon(int argc, char **argv);

int main(int argc, char **argv) {
    return RunMainDaemon(argc, argv);
}
