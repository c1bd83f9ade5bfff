// pf_dump: writes one debug line per packet (node-conf "if-dump") under the packet-filter log
// id at level 3, when that level is on. It never changes a frame or a stage result.
#pragma once

struct vyn_pf;

extern const vyn_pf vyn_pf_dump;
