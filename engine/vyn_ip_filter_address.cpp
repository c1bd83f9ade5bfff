/*
 * Keeps IP filter rules in a list of fixed capacity by handing the vyn_fixed_list templates small
 * functions that say which rules are the same, which slot is empty, which ranks lowest and which
 * may be deleted.
 */
#include "vyn_ip_filter_address.h"

#include <cstdlib>

#include "vyn_fixed_list.h"

namespace {

// Identity is the rule id alone; protocol and type play no part here.
bool same_rule(const vyn_ip_filter_rule &a, const vyn_ip_filter_rule &b) {
    return a.rule_id == b.rule_id;
}

bool empty(const vyn_ip_filter_rule &e) {
    return e.type == VYN_AF_NONE;
}

uint64_t rank(const vyn_ip_filter_rule &e) {
    return e.lead;
}

// Both must match: a rule stored with protocol 6 stays when the request says 17.
bool deletable(const vyn_ip_filter_rule &stored, const vyn_ip_filter_rule &r) {
    return stored.protocol == r.protocol && stored.type == r.type;
}

}  // namespace

vyn_ip_filter_list *vyn_create_ip_filter_address_list(uint64_t capacity) {
    return vyn_fixed_list::create<vyn_ip_filter_list>(capacity);
}

void vyn_ip_filter_address_list_release(vyn_ip_filter_list *list) {
    free(list);
}

int vyn_ip_filter_list_find(const vyn_ip_filter_list *list, const vyn_ip_filter_rule *rule) {
    return vyn_fixed_list::find(list, *rule, same_rule);
}

int vyn_ip_filter_list_get_free_idx(const vyn_ip_filter_list *list) {
    return vyn_fixed_list::free_idx(list, empty, rank);
}

int vyn_ip_filter_list_update(vyn_ip_filter_list *list, const vyn_ip_filter_rule *rule) {
    return vyn_fixed_list::update(list, *rule, same_rule, empty, rank);
}

int vyn_ip_filter_list_del(vyn_ip_filter_list *list, const vyn_ip_filter_rule *rule) {
    return vyn_fixed_list::del(list, *rule, same_rule, deletable);
}
