// The requests of the instance command pipe other than stop: each is handled on the command
// thread and answered once with its status, text and JSON (see vyn_api.h for the records).
#pragma once

#include <cstdint>

struct vyn_core;
struct vyn_apimessage;

// Handles one request (its message already read; null for header-only requests) and writes
// the reply to fd.
void vyn_api_serve(vyn_core *core, int32_t type, const vyn_apimessage *msg, int fd);
