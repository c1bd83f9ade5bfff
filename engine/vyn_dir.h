// Paths and directory listings: canonical paths for configured files and folders, and bounded
// scans of a folder (never more names or records than the caller has room for).
#pragma once

#include <cstddef>

constexpr size_t VYN_PATH_MAX = 4096;
constexpr size_t VYN_DIR_NAME_MAX = 256;

enum : int { VYN_FILE_KIND_FILE = 1, VYN_FILE_KIND_DIR = 2 };

struct vyn_file_info {
    char name[VYN_DIR_NAME_MAX];
    char path[1024];
    int kind;
};

// Canonical path of an existing directory; otherwise of the directory part followed by "/" and
// the last component (at most 255 characters). out holds VYN_PATH_MAX bytes. Null when the
// directory part cannot be resolved or the path has no '/'.
char *vyn_realpath(const char *path, char *out);
// Canonical path with the last component cut off (the last '/' after the first character).
char *vyn_get_file_dir(const char *path, char *out);
// The same for a path cut at its last '/' or '\\' first; a new VYN_PATH_MAX buffer or null.
char *vyn_get_file_dir_dup(const char *path);
// Canonical path in a new VYN_PATH_MAX buffer, or null; the second for "folder/name".
char *vyn_realpath_dup(const char *path);
char *vyn_make_realpath_dup(const char *folder, const char *name);
// Cuts the text at its last '/' in place (within len characters); null when there is none.
char *vyn_file_path_cut(char *text, size_t len);
// A copy cut the same way, or null.
char *vyn_file_path_dup(const char *text, size_t len);

// Names of the sub-directories of folder, each into a 256-byte slot of names, at most *count
// of them and none longer than max_len; *count becomes the number found. -1 (count 0) when the
// folder cannot be opened.
int vyn_get_subdirname(const char *folder, size_t max_len, char (*names)[VYN_DIR_NAME_MAX],
                       int *count);
// A new record per regular file and directory of folder, at most *count, into records;
// *count becomes the number written. -1 for an empty folder text or one that cannot be opened.
int vyn_get_dir_file_names(const char *folder, vyn_file_info **records, int *count);
// The same, then breadth first through every directory found until records is full.
int vyn_scan_dir(const char *folder, vyn_file_info **records, int *count);
// Frees count records and the array (allocated with malloc by the caller).
void vyn_release_file_info_lst(vyn_file_info **records, int count);
