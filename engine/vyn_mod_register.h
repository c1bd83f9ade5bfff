// The modules this build holds: the worker table vyn_worker_array (vyn_worker.h) and the
// packet-filter table vyn_pf_mods (vyn_pf.h). Modules that are not part of this build are absent
// from the table, so a configuration that names one fails its start with "not exist".
#pragma once

#include "vyn_pf.h"
#include "vyn_worker.h"
