// Prints the paths of the daemon's worker registry as Markdown table rows, so that the README's
// tables come from the registry itself rather than from memory:
//   api_paths local    the local API the daemon serves: | path | sign-in |
//   api_paths cloud    the cloud paths the daemon calls: | path |
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <utility>

#include "worker_registry.h"

int main(int argc, char **argv) {
    const bool local = argc == 2 && std::strcmp(argv[1], "local") == 0;
    if (argc != 2 || (!local && std::strcmp(argv[1], "cloud") != 0)) {
        std::cerr << "usage: api_paths local|cloud\n";
        return 2;
    }
    // Sorted and once each: a path has one worker per side.
    std::set<std::pair<std::string, bool>> rows;
    for (const auto &worker : zelvor::HttpWorkerProvider::GetAllWorkers())
        if (worker->IsZelvordWorker() == local)
            rows.emplace(worker->GetUrl(), worker->IsLoginRequired());
    for (const auto &[path, signIn] : rows) {
        if (local)
            std::cout << "| `" << path << "` | " << (signIn ? "yes" : "no") << " |\n";
        else
            std::cout << "| `" << path << "` |\n";
    }
    return 0;
}
