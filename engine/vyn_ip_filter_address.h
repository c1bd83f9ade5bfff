// vyn_ip_filter_list: the IP filter rules of an instance, found by rule id. This module only
// stores rules; the filter module gives them their meaning.
#pragma once

#include <cstdint>

#include "vyn_wire.h"

vyn_ip_filter_list *vyn_create_ip_filter_address_list(uint64_t capacity);
void vyn_ip_filter_address_list_release(vyn_ip_filter_list *list);
// First filled rule with the same rule id, or -1.
int vyn_ip_filter_list_find(const vyn_ip_filter_list *list, const vyn_ip_filter_rule *rule);
// First slot of type 0, else the one with the smallest leading word (the last of equal ones);
// -1 for a list without slots.
int vyn_ip_filter_list_get_free_idx(const vyn_ip_filter_list *list);
// The slot of the rule (written unless it already holds exactly these bytes), or -1 for a list
// without slots.
int vyn_ip_filter_list_update(vyn_ip_filter_list *list, const vyn_ip_filter_rule *rule);
// -1 when the rule id is absent; 0 without change when the stored protocol or type differs;
// else removes the rule (later ones move down) and returns 0.
int vyn_ip_filter_list_del(vyn_ip_filter_list *list, const vyn_ip_filter_rule *rule);
