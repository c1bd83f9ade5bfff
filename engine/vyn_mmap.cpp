#include "vyn_mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

vyn_mmap_block *vyn_mmap_create(const char *path, uint64_t size, uint32_t flags, int use_file) {
    auto *b = static_cast<vyn_mmap_block *>(calloc(1, sizeof(vyn_mmap_block)));
    if (b == nullptr) return nullptr;
    b->fd = -1;
    b->size = size;
    b->flags = flags;
    if (path != nullptr) snprintf(b->path, sizeof(b->path), "%s", path);

    if (!use_file) {
        b->block = malloc(size == 0 ? 1 : size);
        if (b->block == nullptr) {
            free(b);
            return nullptr;
        }
        if (flags & VYN_MMAP_CREATE) memset(b->block, 0, size);
        return b;
    }

    const bool write = flags & VYN_MMAP_WRITE;
    const bool create = write && (flags & VYN_MMAP_CREATE);
    int oflags = O_CLOEXEC;
    if (create) {
        // Made fresh, owner-only from the first byte, and never through a link left in its place.
        oflags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
    } else {
        oflags |= write ? O_RDWR : O_RDONLY;
    }
    b->fd = path == nullptr ? -1 : open(path, oflags, 0600);
    if (b->fd < 0) {
        free(b);
        return nullptr;
    }
    bool ok = size > 0;
    if (ok && (flags & VYN_MMAP_CREATE)) {
        // The space is reserved before the first write: a mapping past the free space of its
        // file system raises SIGBUS at that write, which ends the whole process.
        const int rc = posix_fallocate(b->fd, 0, static_cast<off_t>(size));
        if (rc != 0) errno = rc;
        ok = rc == 0;
    }
    if (ok) {
        const int prot = write ? PROT_READ | PROT_WRITE : PROT_READ;
        b->block = mmap(nullptr, size, prot, MAP_SHARED, b->fd, 0);
        ok = b->block != MAP_FAILED;
    }
    if (!ok) {
        const int err = errno;
        close(b->fd);
        if (create) unlink(path);
        free(b);
        errno = err;
        return nullptr;
    }
    if (flags & VYN_MMAP_CREATE) memset(b->block, 0, size);
    return b;
}

void vyn_mmap_release(vyn_mmap_block *block, int use_file) {
    if (block == nullptr) return;
    if (use_file) {
        if (block->block != nullptr) munmap(block->block, block->size);
        if (block->fd >= 0) close(block->fd);
        if (block->flags & (VYN_MMAP_CREATE | VYN_MMAP_REMOVE)) unlink(block->path);
    } else {
        free(block->block);
    }
    free(block);
}
