// What the readers of the start configuration's sections (vyn_conf_peer, vyn_conf_address,
// vyn_conf_subnet, vyn_conf_ip_filter) share: their log lines, the text helpers they use
// unqualified, and the local node test. Below all of them: none includes another for these.
#pragma once

#include <cstdint>

#include "vyn_conf.h"
#include "vyn_conf_text.h"
#include "vyn_core.h"
#include "vyn_log.h"

// Lines of a reader that has `core` in scope.
#define CONF_LOG(level, ...) \
    VYN_LOGF(core->log, VYN_LOG_TYPE_LOG, VYN_LOG_ID_CORE, (level), __VA_ARGS__)
#define CONF_ERR(...) VYN_LOGF(core->log, VYN_LOG_TYPE_ERROR, VYN_LOG_ID_CORE, 1, __VA_ARGS__)

using vyn_conf_text::array_of;
using vyn_conf_text::copy_text;
using vyn_conf_text::has_letter;
using vyn_conf_text::read_u64;
using vyn_conf_text::text_of;

// Whether the id is the local node's.
inline bool vyn_is_local_node(const vyn_core *core, uint64_t node_id) {
    return node_id == core->conf->node_id;
}
