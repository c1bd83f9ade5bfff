// The engine's JSON answers and its kept configuration: the parsed start configuration every
// instance holds, with the versions of its sections under "conf-version".
#pragma once

struct vyn_core;

// Adds "conf-version" with every section's version "Version None" when the kept configuration
// has none. 0.
int initConfVersions(vyn_core *core);
// Logs the versions of a configuration text: with a key, that version and the request's name
// (or the kept one when the text lacks it); without one, every version.
void print_conf_version(const char *json, vyn_core *core, const char *request, const char *key);
