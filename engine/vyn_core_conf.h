// Creation of an ordinary instance's core from its start configuration: heap, control block,
// locks, maps and lists, the peers and addresses of the document, and the workers that the
// configuration switches on, the primary worker last.
#pragma once

struct json_object;
struct vyn_conf;
struct vyn_core;
struct vyn_heap;

// The new core, or null after the reason was printed or logged; whatever creation had made is
// released then. The core takes its own copy of conf.
vyn_core *vyn_core_create_form_json(vyn_conf *conf, json_object *document);
// Logs the reason (to the core's log when it has one, else to standard error), releases what
// was made, and gives null.
vyn_core *vyn_core_form_json_fail(vyn_core *core, vyn_heap *heap, const char *reason);
