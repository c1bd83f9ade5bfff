/*
 * Tests memory-mapped blocks and the path and directory helpers against real files, with a TempDir
 * per test so that the tests share no state. The mapping tests follow a block from create to
 * release and look at the file system in between, since what the flags decide is mainly whether
 * the file may exist beforehand and whether it survives the release. The directory tests build a
 * small tree and compare results with canonical paths or with sets, so the order in which entries
 * are listed does not matter.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "temp_dir.h"
#include "vyn_dir.h"
#include "vyn_mmap.h"

namespace {

// The count includes ".", ".." and the descriptor opendir itself holds, so it is too high by a
// constant. Only the difference between two calls means anything.
int open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}

// Expected paths go through this because the temporary directory may itself lie below a symbolic
// link. A path that cannot be resolved gives an empty string.
std::string canonical(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : "";
}

}  // namespace

TEST(Mmap, CreatedFileIsFreshOwnerOnlyAndRemovedAtRelease) {
    TempDir dir;
    const std::string path = dir.file("block.map");
    vyn_mmap_block *b = vyn_mmap_create(path.c_str(), 8192, VYN_MMAP_WRITE | VYN_MMAP_CREATE, 1);
    ASSERT_NE(b, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 8192);
    auto *p = static_cast<uint8_t *>(vyn_mmap_get_block(b));
    EXPECT_EQ(std::count(p, p + 8192, 0), 8192);
    memcpy(p + 100, "shared", 6);

    // A second mapping of the same file sees the writes.
    vyn_mmap_block *ro = vyn_mmap_create(path.c_str(), 8192, 0, 1);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(memcmp(static_cast<uint8_t *>(vyn_mmap_get_block(ro)) + 100, "shared", 6), 0);
    vyn_mmap_release(ro, 1);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);  // opened without create: stays

    vyn_mmap_release(b, 1);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(Mmap, CreateNeverReusesWhatIsAtThePath) {
    TempDir dir;
    const std::string victim = dir.file("victim");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything tries to map it.
    std::ofstream(victim) << "keep me";
    const std::string link = dir.file("link.map");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // Taken before the refused calls, so that an equal count afterwards shows that the failure
    // paths left no descriptor open.
    const int fds = open_fds();
    // Both names lead to the same file, one through the link, so the single content check at the
    // end covers both attempts.
    for (const std::string &path : {link, victim}) {
        EXPECT_EQ(vyn_mmap_create(path.c_str(), 4096, VYN_MMAP_WRITE | VYN_MMAP_CREATE, 1),
                  nullptr);
    }
    EXPECT_EQ(vyn_mmap_create(dir.file("missing").c_str(), 4096, VYN_MMAP_WRITE, 1), nullptr);
    EXPECT_EQ(open_fds(), fds);
    std::ifstream in(victim);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "keep me");
}

TEST(Mmap, RemoveFlagAndMemoryBlocks) {
    TempDir dir;
    const std::string path = dir.file("data");
    std::ofstream(path) << std::string(4096, 'd');
    // Without the create flag the existing file is opened with its content, yet the remove flag
    // still deletes it at release.
    vyn_mmap_block *b = vyn_mmap_create(path.c_str(), 4096, VYN_MMAP_WRITE | VYN_MMAP_REMOVE, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<char *>(vyn_mmap_get_block(b))[4095], 'd');
    vyn_mmap_release(b, 1);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // With no path the block is plain memory without a descriptor, and its size reads back as the
    // 1000 bytes asked for, not rounded up to a page.
    vyn_mmap_block *m = vyn_mmap_create(nullptr, 1000, VYN_MMAP_CREATE, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->fd, -1);
    EXPECT_EQ(vyn_mmap_get_size(m), 1000u);
    auto *p = static_cast<uint8_t *>(vyn_mmap_get_block(m));
    EXPECT_EQ(std::count(p, p + 1000, 0), 1000);
    vyn_mmap_release(m, 0);
}

TEST(Dir, CanonicalPaths) {
    TempDir dir;
    const std::string base = canonical(dir.path());
    mkdir(dir.file("conf").c_str(), 0700);
    std::ofstream(dir.file("conf/node.conf")) << "x";
    char out[VYN_PATH_MAX];

    ASSERT_NE(vyn_realpath((dir.path() + "/conf/../conf").c_str(), out), nullptr);
    EXPECT_EQ(std::string(out), base + "/conf");
    // The last component may be missing as long as its directory exists; "/nowhere/file" below
    // fails because its directory does not. The dup variant further down returns null even for a
    // missing last component.
    ASSERT_NE(vyn_realpath((dir.path() + "/conf/../conf/new.log").c_str(), out), nullptr);
    EXPECT_EQ(std::string(out), base + "/conf/new.log");
    EXPECT_EQ(vyn_realpath("relative-name", out), nullptr);
    EXPECT_EQ(vyn_realpath((dir.path() + "/nowhere/file").c_str(), out), nullptr);

    ASSERT_NE(vyn_get_file_dir(dir.file("conf/node.conf").c_str(), out), nullptr);
    EXPECT_EQ(std::string(out), base + "/conf");
    char *d = vyn_get_file_dir_dup((dir.path() + "/conf\\node.conf").c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d), base + "/conf");  // cut at the backslash, the last separator
    free(d);
    char *r = vyn_make_realpath_dup(dir.path().c_str(), "conf/./node.conf");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), base + "/conf/node.conf");
    free(r);
    EXPECT_EQ(vyn_realpath_dup(dir.file("absent").c_str()), nullptr);

    char text[] = "/etc/zelvor/node.conf";
    // Cuts in place and returns the same buffer; the size passed here counts the terminating zero,
    // while the 5 given for "a/b/c" below does not.
    EXPECT_EQ(vyn_file_path_cut(text, sizeof(text)), text);
    EXPECT_STREQ(text, "/etc/zelvor");
    char plain[] = "node.conf";
    EXPECT_EQ(vyn_file_path_cut(plain, sizeof(plain)), nullptr);
    char *cut = vyn_file_path_dup("a/b/c", 5);
    ASSERT_NE(cut, nullptr);
    EXPECT_STREQ(cut, "a/b");
    free(cut);
}

TEST(Dir, ListingsStayWithinTheirRoom) {
    TempDir dir;
    // Parents come before their children, because mkdir creates one level only.
    for (const char *sub : {"a", "bb", "long-name", "a/x", "a/x/deep"}) {
        mkdir(dir.file(sub).c_str(), 0700);
    }
    for (const char *f : {"f1", "a/f2", "a/x/f3", "a/x/deep/f4"}) std::ofstream(dir.file(f)) << f;
    symlink(dir.file("f1").c_str(), dir.file("link").c_str());

    char names[8][VYN_DIR_NAME_MAX];
    int count = 8;
    // The count is the array's capacity going in and the number of names coming out. The limit of
    // 2 is on name length: "a" and "bb" fit, "long-name" is left out.
    ASSERT_EQ(vyn_get_subdirname(dir.path().c_str(), 2, names, &count), 0);
    EXPECT_EQ(std::set<std::string>(names, names + count), (std::set<std::string>{"a", "bb"}));
    count = 1;
    vyn_get_subdirname(dir.path().c_str(), 100, names, &count);
    EXPECT_EQ(count, 1);
    count = 8;
    EXPECT_EQ(vyn_get_subdirname(dir.file("absent").c_str(), 100, names, &count), -1);
    EXPECT_EQ(count, 0);

    auto **records = static_cast<vyn_file_info **>(calloc(16, sizeof(vyn_file_info *)));
    count = 16;
    // The trailing slash must not be doubled in the record paths, which are compared with exactly
    // one separator.
    ASSERT_EQ(vyn_get_dir_file_names((dir.path() + "/").c_str(), records, &count), 0);
    std::set<std::string> top;
    for (int i = 0; i < count; i++) {
        top.insert(records[i]->name);
        EXPECT_EQ(std::string(records[i]->path), dir.path() + "/" + records[i]->name);
        EXPECT_EQ(records[i]->kind,
                  records[i]->name == std::string("f1") ? VYN_FILE_KIND_FILE : VYN_FILE_KIND_DIR);
        // The call allocates the records one by one and the caller owns them; the pointer array is
        // reused for the next listing.
        free(records[i]);
    }
    EXPECT_EQ(top, (std::set<std::string>{"a", "bb", "long-name", "f1"}));  // the link is skipped

    // The previous listing left 4 in the count, so the capacity has to be set again.
    count = 16;
    ASSERT_EQ(vyn_scan_dir(dir.path().c_str(), records, &count), 0);
    std::set<std::string> all;
    // Skips the base directory and its slash, so that an entry reads "a/f2" whatever the temporary
    // directory is called.
    for (int i = 0; i < count; i++) all.insert(records[i]->path + dir.path().size() + 1);
    EXPECT_EQ(all, (std::set<std::string>{"a", "bb", "long-name", "f1", "a/x", "a/f2", "a/x/deep",
                                          "a/x/f3", "a/x/deep/f4"}));
    for (int i = 0; i < count; i++) free(records[i]);

    count = 5;  // a full array ends the scan
    ASSERT_EQ(vyn_scan_dir(dir.path().c_str(), records, &count), 0);
    EXPECT_EQ(count, 5);
    vyn_release_file_info_lst(records, count);

    int none = 4;
    EXPECT_EQ(vyn_get_dir_file_names("", nullptr, &none), -1);
}
