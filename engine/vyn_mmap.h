// vyn_mmap_block: a shared file mapping (the control block) or, without a file, an ordinary
// memory block of the same size.
#pragma once

#include <cstdint>

enum : uint32_t {
    VYN_MMAP_WRITE = 0x1,   // map read-write
    VYN_MMAP_CREATE = 0x2,  // create the file anew (and clear the block)
    VYN_MMAP_REMOVE = 0x4,  // remove the file at release
};

struct vyn_mmap_block {
    int fd;  // -1 for an in-memory block
    char path[4096];
    void *block;
    uint64_t size;
    uint32_t flags;
};

// With a file: 0x1|0x2 creates the file (it must not exist yet: a file or link left at the path
// makes the call fail; mode 0600), sets its length and maps it read-write; 0x1 alone opens it
// read-write; otherwise read-only. A created file has its space reserved (a file system without
// room for it fails the call with ENOSPC). Null on any failure, errno telling why, with no
// descriptor left open.
vyn_mmap_block *vyn_mmap_create(const char *path, uint64_t size, uint32_t flags, int use_file);
// Unmaps and closes (removing the file when 0x2 or 0x4 is set), or frees the memory block; then
// frees the record.
void vyn_mmap_release(vyn_mmap_block *block, int use_file);
inline void *vyn_mmap_get_block(const vyn_mmap_block *b) {
    return b->block;
}
inline uint64_t vyn_mmap_get_size(const vyn_mmap_block *b) {
    return b->size;
}
