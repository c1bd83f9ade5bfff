// vyn_subnet_list: the routed subnets of an instance, a fixed-capacity list whose filled
// entries occupy the first count slots.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

vyn_subnet_list *vyn_create_subnet_list(uint64_t capacity);
void vyn_subnet_list_release(vyn_subnet_list *list);
// First filled entry with the same type, subnet and netmask (IPv4) or prefix and prefix length
// (IPv6), and the same via node id; -1.
int vyn_subnet_list_find(const vyn_subnet_list *list, const vyn_subnet *entry);
// First slot of type 0, else the one with the smallest subnet id (the last of equal ones); -1
// for a list without slots.
int vyn_subnet_list_get_free_idx(const vyn_subnet_list *list);
// The slot written, or -1 for a list without slots.
int vyn_subnet_list_update(vyn_subnet_list *list, const vyn_subnet *entry);
// -1 when absent; 0 without change when the stored prefix length or type differs; else removes
// the entry (later ones move down) and returns 0.
int vyn_subnet_list_del(vyn_subnet_list *list, const vyn_subnet *entry);
