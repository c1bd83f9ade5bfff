// The reader of "ip-filter-conf".
#pragma once

#include <cstdint>

#include "vyn_wire.h"

struct json_object;
struct vyn_core;

// "ip-filter-conf" into list: the number of array entries (0 without the section), or -1.
int ip_filter_config_from_json(vyn_core *core, json_object *document, vyn_ip_filter_list *list);
