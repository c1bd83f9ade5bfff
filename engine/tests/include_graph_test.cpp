// The engine's include graph, read from its sources and resolved as the compiler resolves it:
// headers include each other without a cycle, and the modules below include nothing of the
// ones above them (fragmenting below sending, the worker framework below the core, the
// packet-filter chain below the workers, the configuration readers below one shared header,
// the core below the chain, the key derivations, the algorithm tables, the configuration
// reader and the tun driver below the core), nor anything of the daemon's tree, whatever path
// an include writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = fs::path(ZELVOR_SOURCE_DIR);
const fs::path kEngine = kRoot / "engine";

// The include folders of the engine's compilation, relative to the source tree, in the order
// the compiler searches them after the including file's own folder (engine/CMakeLists.txt and
// the process launcher's public folders).
const char *const kIncludeDirs[] = {"engine/include", "engine", "engine/testing", "process",
                                    "process/tiny_process"};

// The quoted includes of a file, as written.
std::vector<std::string> includes_of(const fs::path &file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    static const std::regex quoted(R"re(#\s*include\s+"([^"]+)")re");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), quoted); it != std::sregex_iterator();
         ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

// Every source of the engine (tests excluded), by its path relative to engine/.
std::vector<std::string> engine_sources() {
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(kEngine)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), kEngine).generic_string();
        if (rel.rfind("tests/", 0) == 0) continue;
        const std::string ext = e.path().extension().string();
        if (ext == ".h" || ext == ".cpp" || ext == ".c") out.push_back(rel);
    }
    return out;
}

// The file a quoted include of an engine source (from: relative to engine/) names, as the
// compiler finds it: beside the including file, then in the include folders. Relative to the
// source tree; empty when none holds it (a system header).
std::string resolve_in_tree(const std::string &from, const std::string &include) {
    std::vector<fs::path> dirs = {(fs::path("engine") / from).parent_path()};
    for (const char *d : kIncludeDirs) dirs.emplace_back(d);
    for (const fs::path &d : dirs) {
        const fs::path p = (d / include).lexically_normal();
        if (fs::is_regular_file(kRoot / p)) return p.generic_string();
    }
    return "";
}

// The engine file an include names, relative to engine/; empty when what the compiler finds is
// not the engine's own (a system header, or a file elsewhere in the tree, "../src/..." say).
std::string resolve(const std::string &from, const std::string &include) {
    const std::string found = resolve_in_tree(from, include);
    if (found.rfind("engine/", 0) != 0 || found.rfind("engine/tests/", 0) == 0) return "";
    return found.substr(7);
}

TEST(IncludeGraph, EngineHeadersIncludeEachOtherWithoutACycle) {
    std::map<std::string, std::vector<std::string>> graph;
    int headers = 0;
    for (const std::string &f : engine_sources()) {
        if (fs::path(f).extension() != ".h") continue;
        ++headers;
        for (const std::string &inc : includes_of(kEngine / f)) {
            const std::string to = resolve(f, inc);
            if (!to.empty() && fs::path(to).extension() == ".h") graph[f].push_back(to);
        }
    }
    ASSERT_GT(headers, 80);
    ASSERT_GT(graph.size(), 30u);
    // Depth-first: a header met again while it is still on the path closes a cycle.
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    std::string cycle;
    std::function<void(const std::string &)> visit = [&](const std::string &h) {
        state[h] = 1;
        path.push_back(h);
        for (const std::string &next : graph[h]) {
            if (!cycle.empty()) break;
            if (state[next] == 1) {
                for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) {
                    cycle += *it + " -> ";
                }
                cycle += next;
            } else if (state[next] == 0) {
                visit(next);
            }
        }
        path.pop_back();
        state[h] = 2;
    };
    for (const auto &[h, edges] : graph) {
        if (state[h] == 0) visit(h);
    }
    EXPECT_EQ(cycle, "");
}

TEST(IncludeGraph, LowerModulesIncludeNothingOfTheModulesAbove) {
    struct Rule {
        std::regex lower;  // files of the lower module, relative to engine/
        std::regex upper;  // includes they must not name
        const char *why;
    };
    const Rule rules[] = {
        {std::regex(R"(vyn_fragment\.(h|cpp))"), std::regex(R"(vyn_(send|udp)\.h)"),
         "fragmenting is handed the send function"},
        {std::regex(R"(vyn_pf\.(h|cpp))"), std::regex(R"(vyn_\w+_worker\.h)"),
         "the packet-filter chain sits below the workers"},
        {std::regex(R"(vyn_worker\.(h|cpp))"), std::regex(R"(vyn_core\.h)"),
         "the core's worker table and start wait are the core's"},
        {std::regex(R"(vyn_conf_(address|subnet|ip_filter|reader)\.(h|cpp))"),
         std::regex(R"(vyn_conf_peer\.h)"), "the readers share vyn_conf_reader.h, not a circle"},
        {std::regex(R"(vyn_conf_reader\.h)"),
         std::regex(R"(vyn_conf_(address|subnet|ip_filter|peer)\.h)"),
         "the readers' shared header is below every reader"},
        {std::regex(R"(vyn_core\.(h|cpp))"), std::regex(R"(vyn_pf\.h)"),
         "the core sits below the packet-filter chain"},
        {std::regex(R"(vyn_unified_forwarding\.(h|cpp))"), std::regex(R"(vyn_pf\.h)"),
         "unified forwarding is a stage the chain calls: it sees the frame's context only"},
        {std::regex(R"(vyn_conf\.(h|cpp))"),
         std::regex(R"(vyn_(core|interface|core_keys|node)\.h)"),
         "the configuration reader is handed what it needs and asks the system nothing"},
        {std::regex(R"(vyn_pqc_algo\.(h|cpp))"), std::regex(R"(vyn_conf\.h)"),
         "the algorithm tables are handed the types, not the configuration"},
        {std::regex(R"(vyn_keys\.(h|cpp))"), std::regex(R"(vyn_(core|node|conf)\.h)"),
         "the key derivations are handed the values; vyn_core_keys.h applies them to a core"},
        {std::regex(R"(vyn_drv_linux\.(h|cpp))"), std::regex(R"(vyn_core\.h)"),
         "the tun driver is handed the core's tun part (vyn_tun_dev) alone"},
    };
    int checked = 0;
    for (const std::string &f : engine_sources()) {
        for (const Rule &r : rules) {
            if (!std::regex_match(f, r.lower)) continue;
            ++checked;
            for (const std::string &inc : includes_of(kEngine / f)) {
                EXPECT_FALSE(std::regex_match(fs::path(inc).filename().string(), r.upper))
                    << f << " includes " << inc << ": " << r.why;
            }
        }
    }
    EXPECT_GE(checked, 10);
}

// The process launcher is a leaf that the engine and the daemon both link: nothing the engine
// includes lives in the daemon's tree.
TEST(IncludeGraph, TheEngineIncludesNothingOfTheDaemonsTree) {
    const fs::path daemon_tree = fs::path(ZELVOR_SOURCE_DIR) / "src";
    std::vector<fs::path> daemon_dirs;
    if (fs::is_directory(daemon_tree)) {
        for (const auto &e : fs::recursive_directory_iterator(daemon_tree)) {
            if (e.is_directory()) daemon_dirs.push_back(e.path());
        }
        daemon_dirs.push_back(daemon_tree);
    }
    int includes = 0;
    for (const std::string &f : engine_sources()) {
        for (const std::string &inc : includes_of(kEngine / f)) {
            ++includes;
            // What the compiler finds for the include, whatever path it writes.
            const std::string found = resolve_in_tree(f, inc);
            EXPECT_NE(found.rfind("src/", 0), 0u) << f << " includes " << inc << " = " << found;
            if (!found.empty()) continue;
            for (const fs::path &d : daemon_dirs) {
                EXPECT_FALSE(fs::is_regular_file(d / inc))
                    << f << " includes " << inc << " from " << d.generic_string();
            }
        }
    }
    EXPECT_GT(includes, 500);
}

}  // namespace
