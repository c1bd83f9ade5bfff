// vyn_uuid_address_table: the configured index and forward addresses by node id, so that a
// frame from one of those addresses can be traced back to its node. At most one entry per
// node id and address type; the table lives in the core area of the control block.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

void vyn_uuid_address_table_init(vyn_uuid_address_table *table);
void vyn_uuid_address_table_clear(vyn_uuid_address_table *table);
// 0, or -1 for a null table or address, node id 0, capacity 0 or a full table. An entry of the
// same node id and type is overwritten.
int vyn_uuid_address_table_set(vyn_uuid_address_table *table, uint64_t node_id,
                               const vyn_address *addr);
const vyn_address *vyn_uuid_address_table_get_by_uuid(const vyn_uuid_address_table *table,
                                                      uint64_t node_id);
const vyn_address *vyn_uuid_address_table_get_by_uuid_and_type(const vyn_uuid_address_table *table,
                                                               uint64_t node_id, uint32_t type);
// Node id of the entry with this address and port (both network order), or 0.
uint64_t vyn_uuid_address_table_get_uuid_by_ipv4(const vyn_uuid_address_table *table,
                                                 const void *addr4, uint16_t port);
uint64_t vyn_uuid_address_table_get_uuid_by_ipv6(const vyn_uuid_address_table *table,
                                                 const void *addr6, uint16_t port);
// Free the first entry of the node id (of that type): 0, or -1 when there is none.
int vyn_uuid_address_table_remove(vyn_uuid_address_table *table, uint64_t node_id);
int vyn_uuid_address_table_remove_by_type(vyn_uuid_address_table *table, uint64_t node_id,
                                          uint32_t type);
// Frees every entry stamped more than max_age seconds before now; returns how many.
int vyn_uuid_address_table_cleanup_old(vyn_uuid_address_table *table, uint64_t now,
                                       uint64_t max_age);
bool vyn_uuid_address_table_is_full(const vyn_uuid_address_table *table);
uint32_t vyn_uuid_address_table_get_count(const vyn_uuid_address_table *table);
