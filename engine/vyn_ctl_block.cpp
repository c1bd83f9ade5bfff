/*
 * Computes where the zones of a control block lie, builds a block in a mapped file or in plain
 * memory, and opens an existing one for reading. The builder writes the offsets as a table in the
 * header, and vyn_ctl_block_setup turns that table into the handle's pointers for writer and
 * reader alike. A writer creates the block, fills its zones and then calls
 * vyn_ctl_block_build_finish; until then vyn_get_ctl_block refuses the file. A handle owns its
 * mapping when it has one, and vyn_ctl_block_release gives up both.
 */
#include "vyn_ctl_block.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vyn_binary.h"
#include "vyn_conf.h"
#include "vyn_mmap.h"
#include "vyn_time.h"
#include "vyn_wipe.h"

namespace {

// Zone table of the header: offsets of MAGIC, CONF, CORE, STATUS, NODE.
constexpr uint32_t kTableOffset = 8;
// Five 4-byte entries from offset 8 fill bytes 8 to 27 of the header. An entry's index decides
// which pointer vyn_ctl_block_setup gives it, so the order is part of the format.
constexpr int kZones = 5;
// A block no larger than this cannot hold its zones.
constexpr int64_t kReaderMinSize = 79711;
// The limit itself is too old: 14 seconds pass, 15 do not.
constexpr uint64_t kHeartbeatMaxAge = 15;
// Both names are padded to eight bytes. The configuration record starts right behind the first,
// the two node counts behind the second.
constexpr char kConfName[8] = {'C', 'O', 'N', 'F', 0, 0, 0, 0};
constexpr char kNodeName[8] = {'N', 'O', 'D', 'E', 0, 0, 0, 0};

}  // namespace

bool vyn_ctl_block_layout(uint32_t block_size, uint32_t nodes, uint32_t pf_workers,
                          vyn_ctl_layout *out) {
    // Two buffers per worker and two more, each with 4 extra bytes: block size 2048 and 3 workers
    // give 2 * 4 * 2052 = 16416. The cast and the suffix keep the sums in 64 bits.
    const uint64_t buffers = 2ull * (static_cast<uint64_t>(pf_workers) + 1) * (block_size + 4ull);
    const uint64_t core = VYN_CTL_CORE_ZONE_FIXED + buffers;
    // The 4 is the size field that precedes each zone's content.
    const uint64_t status = VYN_CTL_CORE_OFFSET + 4 + core;
    const uint64_t node = status + 4 + VYN_CTL_STATUS_ZONE_SIZE;
    const uint64_t node_zone =
        static_cast<uint64_t>(VYN_NODE_RECORD_SIZE) * nodes + VYN_CTL_NODE_ZONE_HEADER;
    // The node offset lies behind the core zone and the status offset, so testing it covers those
    // two as well. Only the total size may exceed 32 bits.
    if (node > UINT32_MAX || node_zone > UINT32_MAX) return false;
    out->core_zone_size = static_cast<uint32_t>(core);
    out->status_offset = static_cast<uint32_t>(status);
    out->node_offset = static_cast<uint32_t>(node);
    out->node_zone_size = static_cast<uint32_t>(node_zone);
    out->size = node + 4 + node_zone;
    return true;
}

int64_t vyn_ctl_file_size(const char *path) {
    struct stat st {};
    if (path == nullptr || stat(path, &st) != 0) return -1;
    return st.st_size;
}

// handle->size must be set before the call, because each zone is checked against it.
int vyn_ctl_block_setup(vyn_ctl_block *handle, void *block) {
    auto *base = static_cast<uint8_t *>(block);
    uint8_t *zones[kZones];
    for (int z = 0; z < kZones; z++) {
        // Held in 64 bits, so the sums below cannot wrap when the stored offset is near the 32-bit
        // maximum.
        const uint64_t off = vyn_get_le32(base + kTableOffset + 4 * z);
        // A zone, its size field included, must lie inside the block.
        if (off < VYN_CTL_HEADER_LEN || off + 4 > handle->size) return -1;
        // Reads the size field only now that its four bytes are known to be inside. In a block of
        // 1000 bytes, a zone at 990 can hold 6 bytes at most: 990 + 4 + 6 = 1000.
        if (off + 4 + vyn_get_le32(base + off) > handle->size) return -1;
        zones[z] = base + off + 4;
    }
    // Written only after all zones have passed, so a failed call leaves the handle's pointers as
    // they were.
    handle->base = base;
    handle->magic = zones[0];
    handle->conf = zones[1];
    handle->core = reinterpret_cast<vyn_ctl_core_zone *>(zones[2]);
    handle->status = zones[3];
    handle->node = zones[4];
    return 0;
}

// Only the header, the size fields, the names and the node counts are written, which is why mem
// has to arrive zeroed. The handle's map stays null; the caller keeps ownership of mem.
vyn_ctl_block *vyn_ctl_block_build(void *mem, uint32_t block_size, uint32_t nodes,
                                   uint32_t pf_workers) {
    vyn_ctl_layout layout{};
    if (!vyn_ctl_block_layout(block_size, nodes, pf_workers, &layout)) return nullptr;
    auto *handle = static_cast<vyn_ctl_block *>(calloc(1, sizeof(vyn_ctl_block)));
    if (handle == nullptr) return nullptr;
    handle->size = layout.size;

    auto *base = static_cast<uint8_t *>(mem);
    // Also clears the magic bytes, so the block counts as incomplete until
    // vyn_ctl_block_build_finish.
    memset(base, 0, VYN_CTL_HEADER_LEN);
    const uint32_t offsets[kZones] = {VYN_CTL_MAGIC_OFFSET, VYN_CTL_CONF_OFFSET,
                                      VYN_CTL_CORE_OFFSET, layout.status_offset,
                                      layout.node_offset};
    const uint32_t sizes[kZones] = {VYN_CTL_MAGIC_ZONE_SIZE, VYN_CTL_CONF_ZONE_SIZE,
                                    layout.core_zone_size, VYN_CTL_STATUS_ZONE_SIZE,
                                    layout.node_zone_size};
    for (int z = 0; z < kZones; z++) {
        vyn_put_le32(base + kTableOffset + 4 * z, offsets[z]);
        vyn_put_le32(base + offsets[z], sizes[z]);
    }
    // Needs the table written by the loop and the size set above; the copies below go through the
    // pointers it fills.
    vyn_ctl_block_setup(handle, base);
    memcpy(handle->magic, VYN_CTL_VERSION_TEXT, sizeof(VYN_CTL_VERSION_TEXT));
    memcpy(handle->conf, kConfName, sizeof(kConfName));
    memcpy(handle->node, kNodeName, sizeof(kNodeName));
    // Offset 8 is the count in use and offset 12 the capacity; both start at nodes, and only the
    // first has a setter.
    vyn_put_le32(handle->node + 8, nodes);
    vyn_put_le32(handle->node + 12, nodes);
    return handle;
}

void vyn_ctl_block_build_finish(vyn_ctl_block *handle) {
    const uint64_t now = vyn_timestamp_sec();
    // Stamped before the magic: a checking reader that found a zero heartbeat would take the new
    // block for a dead one.
    memcpy(handle->status, &now, sizeof(now));
    // Everything before is visible to a reader that sees the magic.
    std::atomic_thread_fence(std::memory_order_release);
    // Bytes 1 and 2 go in first and byte 0 last, in a single atomic store, so a reader comparing
    // the magic cannot match a half-written one.
    memcpy(handle->base + 1, VYN_CTL_MAGIC + 1, 2);
    std::atomic_thread_fence(std::memory_order_release);
    __atomic_store_n(reinterpret_cast<char *>(handle->base), VYN_CTL_MAGIC[0], __ATOMIC_RELEASE);
}

vyn_ctl_block *vyn_get_ctl_block(const char *path, int check) {
    const int64_t size = vyn_ctl_file_size(path);
    // This also catches the -1 of a file that cannot be examined.
    if (size <= kReaderMinSize) return nullptr;
    vyn_mmap_block *map = vyn_mmap_create(path, static_cast<uint64_t>(size), 0, 1);
    if (map == nullptr) return nullptr;
    auto *base = static_cast<uint8_t *>(vyn_mmap_get_block(map));
    auto *handle = static_cast<vyn_ctl_block *>(calloc(1, sizeof(vyn_ctl_block)));
    // The handle does not own the mapping yet, so both are given back separately; free accepts the
    // null handle of a failed calloc.
    if (handle == nullptr || memcmp(base, VYN_CTL_MAGIC, sizeof(VYN_CTL_MAGIC)) != 0) {
        free(handle);
        vyn_mmap_release(map, 1);
        return nullptr;
    }
    handle->size = static_cast<uint64_t>(size);
    handle->map = map;
    // vyn_ctl_block_setup accepts a zone of any size that fits, even 0, so the status zone is
    // measured here before the heartbeat is read from it. Its size field sits 4 bytes before its
    // content.
    if (vyn_ctl_block_setup(handle, base) != 0 ||
        vyn_get_le32(handle->status - 4) < VYN_CTL_STATUS_ZONE_SIZE) {
        vyn_ctl_block_release(handle);
        return nullptr;
    }
    if (check) {
        const uint64_t now = vyn_timestamp_sec();
        const uint64_t beat = vyn_ctl_block_heartbeat(handle);
        // The future is tested first because the unsigned difference would wrap. With now at 100,
        // a beat of 86 is kept and one of 85 is refused.
        if (beat > now || now - beat >= kHeartbeatMaxAge) {
            vyn_ctl_block_release(handle);
            return nullptr;
        }
    }
    return handle;
}

vyn_ctl_block *vyn_ctl_block_create(const char *path, uint32_t block_size, uint32_t nodes,
                                    uint32_t pf_workers) {
    vyn_ctl_layout layout{};
    // The layout is tried before the unlink, so impossible values leave an existing file
    // untouched.
    if (path == nullptr || !vyn_ctl_block_layout(block_size, nodes, pf_workers, &layout)) {
        return nullptr;
    }
    // A missing file is fine; any other failure stops here, so an old file is not reused. A reader
    // that still maps the removed file keeps its old content.
    if (unlink(path) != 0 && errno != ENOENT) return nullptr;
    vyn_mmap_block *map = vyn_mmap_create(path, layout.size, VYN_MMAP_WRITE | VYN_MMAP_CREATE, 1);
    if (map == nullptr) return nullptr;
    vyn_ctl_block *handle =
        vyn_ctl_block_build(vyn_mmap_get_block(map), block_size, nodes, pf_workers);
    if (handle == nullptr) {
        vyn_mmap_release(map, 1);
        return nullptr;
    }
    handle->map = map;
    return handle;
}

void vyn_ctl_block_release(vyn_ctl_block *handle) {
    if (handle == nullptr) return;
    if (handle->map != nullptr) {
        // Cleared so that the release does no more than unmap; the file has to outlive the
        // engine's handle.
        handle->map->flags &= ~(VYN_MMAP_CREATE | VYN_MMAP_REMOVE);
        vyn_mmap_release(handle->map, 1);
    }
    free(handle);
}

vyn_conf *vyn_ctl_block_conf(const vyn_ctl_block *handle) {
    // Writable even though the handle is const: through a handle from vyn_get_ctl_block the memory
    // is mapped read-only and must not be written.
    return reinterpret_cast<vyn_conf *>(handle->conf + sizeof(kConfName));
}

void vyn_ctl_block_store_conf(vyn_ctl_block *handle, const vyn_conf *conf) {
    // The mapping is a file: whatever is written there passes through the page cache and can
    // be read by outside tools. So the record is cleaned in process memory and reaches the
    // file in one copy, without the MDS password and without the heap addresses of the
    // signature keys, which mean nothing outside this process.
    vyn_conf local;
    memcpy(&local, conf, sizeof local);
    vyn_wipe(local.mds_password, sizeof local.mds_password);
    // Only the copy loses its pointers; conf keeps its own and the keys behind them.
    local.pqc_sign_public_key = nullptr;
    local.pqc_sign_private_key = nullptr;
    local.pqc_sign_public_key_hex = nullptr;
    local.pqc_sign_private_key_hex = nullptr;
    memcpy(vyn_ctl_block_conf(handle), &local, sizeof local);
    vyn_wipe(&local, sizeof local);
}

uint64_t vyn_ctl_block_heartbeat(const vyn_ctl_block *handle) {
    uint64_t beat;
    // Copied in the machine's own byte order, as it was stamped, unlike the little-endian table
    // and counts.
    memcpy(&beat, handle->status, sizeof(beat));
    return beat;
}

uint32_t vyn_ctl_block_node_count(const vyn_ctl_block *handle) {
    return vyn_get_le32(handle->node + 8);
}

void vyn_ctl_block_set_node_count(vyn_ctl_block *handle, uint32_t count) {
    // The count is not compared with the capacity, so the caller has to keep it at or below
    // vyn_ctl_block_node_capacity.
    vyn_put_le32(handle->node + 8, count);
}

uint32_t vyn_ctl_block_node_capacity(const vyn_ctl_block *handle) {
    return vyn_get_le32(handle->node + 12);
}

uint8_t *vyn_ctl_block_node_records(const vyn_ctl_block *handle) {
    // The records follow one another in steps of VYN_NODE_RECORD_SIZE, and the layout leaves room
    // for exactly the capacity.
    return handle->node + VYN_CTL_NODE_ZONE_HEADER;
}
