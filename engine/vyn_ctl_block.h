// vyn_ctl_block: the control block file of an instance, laid out zone by zone (MAGIC, CONF,
// CORE, STATUS, NODE; see vyn_wire.h). The engine writes it through a shared mapping and writes
// the magic last, so that an outside reader that sees the magic sees a complete block. No key
// material goes into the file: the private-key fields of the core area and the MDS password of
// the configuration copy stay zero, and so do the copy's pointers to the signature keys.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

struct vyn_conf;
struct vyn_mmap_block;

struct vyn_ctl_block {
    uint8_t *base;
    uint8_t *magic;  // content of each zone: the zone's offset + 4
    uint8_t *conf;
    vyn_ctl_core_zone *core;
    uint8_t *status;
    uint8_t *node;
    vyn_mmap_block *map;  // null for a block in memory the caller owns
    uint64_t size;
};

struct vyn_ctl_layout {
    uint64_t size;  // whole file
    uint32_t status_offset;
    uint32_t node_offset;
    uint32_t core_zone_size;  // the zones' size fields
    uint32_t node_zone_size;
};

// Layout for payload block size B, node capacity N and P packet-filter workers; false when
// the offsets or zone sizes do not fit their 32-bit fields.
bool vyn_ctl_block_layout(uint32_t block_size, uint32_t nodes, uint32_t pf_workers,
                          vyn_ctl_layout *out);
// Size of the file at path, or -1.
int64_t vyn_ctl_file_size(const char *path);
// Writes the header and the zones into mem (at least the layout's size, zeroed) and returns a
// new handle; null when the layout does not fit.
vyn_ctl_block *vyn_ctl_block_build(void *mem, uint32_t block_size, uint32_t nodes,
                                   uint32_t pf_workers);
// Fills the handle's zone pointers from the zone table of block; -1 when a zone lies outside
// the handle's size.
int vyn_ctl_block_setup(vyn_ctl_block *handle, void *block);
// Stamps the heartbeat, then writes the magic.
void vyn_ctl_block_build_finish(vyn_ctl_block *handle);
// An existing complete block mapped read-only; with check, its heartbeat must be under 15
// seconds old and not in the future. Null otherwise.
vyn_ctl_block *vyn_get_ctl_block(const char *path, int check);

// Removes what is at path, creates the file anew (owner-only, never through a link), maps it
// read-write and builds the zones. Null on failure.
vyn_ctl_block *vyn_ctl_block_create(const char *path, uint32_t block_size, uint32_t nodes,
                                    uint32_t pf_workers);
// Unmaps the block (the file stays for outside readers) and frees the handle.
void vyn_ctl_block_release(vyn_ctl_block *handle);

// The configuration copy of the CONF zone; store writes it with the MDS password and the
// pointer fields (the signature keys and their texts) left zero.
vyn_conf *vyn_ctl_block_conf(const vyn_ctl_block *handle);
void vyn_ctl_block_store_conf(vyn_ctl_block *handle, const vyn_conf *conf);
uint64_t vyn_ctl_block_heartbeat(const vyn_ctl_block *handle);
// NODE zone: records in use, capacity and the first record.
uint32_t vyn_ctl_block_node_count(const vyn_ctl_block *handle);
void vyn_ctl_block_set_node_count(vyn_ctl_block *handle, uint32_t count);
uint32_t vyn_ctl_block_node_capacity(const vyn_ctl_block *handle);
uint8_t *vyn_ctl_block_node_records(const vyn_ctl_block *handle);
