// The packet-filter modules this build holds, in table order: vyn_pf_mods (declared in
// vyn_pf.h). Modules that are not part of this build are absent from the table, so a
// configuration that names one fails its start with "not exist".
#pragma once

#include "vyn_pf.h"
