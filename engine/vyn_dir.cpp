/*
 * Turns paths into canonical ones and lists folders into arrays the caller supplies, using the
 * POSIX file calls. Functions with an out buffer fill and return it, while the _dup ones return
 * calloc memory that the caller must free. Listings read their capacity from *count and write the
 * number found back to it. The recursive scan starts from the single-folder listing and then walks
 * its own growing result array.
 */
#include "vyn_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char *dup_buffer(const char *text) {
    auto *out = static_cast<char *>(calloc(1, VYN_PATH_MAX));
    if (out != nullptr && text != nullptr) snprintf(out, VYN_PATH_MAX, "%s", text);
    return out;
}

bool ends_with_separator(const char *text) {
    size_t n = strlen(text);
    return n > 0 && (text[n - 1] == '/' || text[n - 1] == '\\');
}

// Appends the entries of one folder to records[*used .. max); returns -1 when it cannot be
// opened.
int list_one(const char *folder, vyn_file_info **records, int *used, int max) {
    DIR *dir = opendir(folder);
    if (dir == nullptr) return -1;
    const char *sep = ends_with_separator(folder) ? "" : "/";
    while (*used < max) {
        dirent *e = readdir(dir);
        if (e == nullptr) break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        char path[1024];
        int n = snprintf(path, sizeof(path), "%s%s%s", folder, sep, e->d_name);
        // A path that does not fit is skipped, because a cut one could name another file. The
        // buffer is as long as rec->path, so the copy below fits too.
        if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) continue;
        struct stat st {};
        // lstat() does not follow symbolic links, so a link counts as neither file nor directory
        // and is left out. This keeps vyn_scan_dir from going round in circles through a link to a
        // parent folder.
        if (lstat(path, &st) != 0) continue;
        int kind = S_ISREG(st.st_mode)   ? VYN_FILE_KIND_FILE
                   : S_ISDIR(st.st_mode) ? VYN_FILE_KIND_DIR
                                         : 0;
        if (kind == 0) continue;
        auto *rec = static_cast<vyn_file_info *>(calloc(1, sizeof(vyn_file_info)));
        if (rec == nullptr) break;
        snprintf(rec->name, sizeof(rec->name), "%s", e->d_name);
        snprintf(rec->path, sizeof(rec->path), "%s", path);
        rec->kind = kind;
        records[(*used)++] = rec;
    }
    closedir(dir);
    return 0;
}

}  // namespace

char *vyn_realpath(const char *path, char *out) {
    struct stat st {};
    // Only an existing directory is resolved whole. For "/etc/new.conf" just "/etc" is resolved
    // and the name is appended as given, so the file need not exist and a link in that place
    // stays.
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return realpath(path, out);
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) return nullptr;
    const char *last = slash + 1;
    if (strlen(last) > 255) return nullptr;
    char dir[VYN_PATH_MAX];
    // For "/new" the part before the slash is empty, which realpath() rejects, so the root stands
    // in. The empty separator below then gives "/new" and not "//new".
    if (slash == path) {
        snprintf(dir, sizeof(dir), "/");
    } else {
        snprintf(dir, sizeof(dir), "%.*s", static_cast<int>(slash - path), path);
    }
    char resolved[PATH_MAX];
    if (realpath(dir, resolved) == nullptr) return nullptr;
    const char *sep = strcmp(resolved, "/") == 0 ? "" : "/";
    int n = snprintf(out, VYN_PATH_MAX, "%s%s%s", resolved, sep, last);
    if (n < 0 || static_cast<size_t>(n) >= VYN_PATH_MAX) return nullptr;
    return out;
}

char *vyn_get_file_dir(const char *path, char *out) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) return nullptr;
    // The search skips the leading slash, so the result never becomes empty: "/a/b" gives "/a",
    // while "/a" stays "/a".
    char *slash = strrchr(resolved + 1, '/');
    if (slash != nullptr) *slash = '\0';
    snprintf(out, VYN_PATH_MAX, "%s", resolved);
    return out;
}

char *vyn_get_file_dir_dup(const char *path) {
    char cut[VYN_PATH_MAX];
    snprintf(cut, sizeof(cut), "%s", path);
    char *a = strrchr(cut, '/'), *b = strrchr(cut, '\\');
    // The later of the two separators wins. Cutting before resolving means that only the folder
    // has to exist, whereas vyn_get_file_dir needs the whole path to exist.
    char *last = a > b ? a : b;
    if (last != nullptr) *last = '\0';
    char resolved[PATH_MAX];
    if (realpath(cut, resolved) == nullptr) return nullptr;
    return dup_buffer(resolved);
}

char *vyn_realpath_dup(const char *path) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) return nullptr;
    return dup_buffer(resolved);
}

char *vyn_make_realpath_dup(const char *folder, const char *name) {
    char joined[VYN_PATH_MAX];
    int n = snprintf(joined, sizeof(joined), "%s/%s", folder, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(joined)) return nullptr;
    return vyn_realpath_dup(joined);
}

char *vyn_file_path_cut(char *text, size_t len) {
    // strnlen() keeps the walk within len even without a terminator. For "a/b" i runs 3, 2, and
    // the slash at index 1 becomes the terminator, leaving "a".
    for (size_t i = strnlen(text, len); i > 0; i--) {
        if (text[i - 1] == '/') {
            text[i - 1] = '\0';
            return text;
        }
    }
    return nullptr;
}

char *vyn_file_path_dup(const char *text, size_t len) {
    auto *copy = static_cast<char *>(calloc(1, strnlen(text, len) + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, strnlen(text, len));
    if (vyn_file_path_cut(copy, len) == nullptr) {
        free(copy);
        return nullptr;
    }
    return copy;
}

int vyn_get_subdirname(const char *folder, size_t max_len, char (*names)[VYN_DIR_NAME_MAX],
                       int *count) {
    DIR *dir = opendir(folder);
    if (dir == nullptr) {
        *count = 0;
        return -1;
    }
    const int max = *count;
    int found = 0;
    const char *sep = ends_with_separator(folder) ? "" : "/";
    while (found < max) {
        dirent *e = readdir(dir);
        if (e == nullptr) break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const size_t len = strlen(e->d_name);
        if (len > max_len || len >= VYN_DIR_NAME_MAX) continue;
        char path[VYN_PATH_MAX];
        snprintf(path, sizeof(path), "%s%s%s", folder, sep, e->d_name);
        struct stat st {};
        // stat() follows links, so a link to a directory counts here, unlike in list_one.
        if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        memcpy(names[found], e->d_name, len + 1);
        found++;
    }
    closedir(dir);
    *count = found;
    return 0;
}

int vyn_get_dir_file_names(const char *folder, vyn_file_info **records, int *count) {
    const int max = *count;
    *count = 0;
    if (folder == nullptr || folder[0] == '\0') return -1;
    int used = 0;
    if (list_one(folder, records, &used, max) != 0) return -1;
    *count = used;
    return 0;
}

int vyn_scan_dir(const char *folder, vyn_file_info **records, int *count) {
    const int max = *count;
    if (vyn_get_dir_file_names(folder, records, count) != 0) return -1;
    int used = *count;
    // Breadth first: the array itself is the queue of directories still to visit.
    for (int i = 0; i < used && used < max; i++) {
        if (records[i]->kind != VYN_FILE_KIND_DIR) continue;
        char path[1024];
        snprintf(path, sizeof(path), "%s", records[i]->path);
        // New records raise used, so the loop reaches them after the entries already listed. A
        // directory that cannot be opened adds nothing and the scan goes on.
        list_one(path, records, &used, max);
    }
    *count = used;
    return 0;
}

// Pass the count the listing returned, not the capacity: slots beyond it were never written.
void vyn_release_file_info_lst(vyn_file_info **records, int count) {
    if (records == nullptr) return;
    for (int i = 0; i < count; i++) free(records[i]);
    free(records);
}
