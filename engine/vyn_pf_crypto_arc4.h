// pf_crypto_arc4: the legacy "arc4" cipher (arc4.h). Each peer's state is keyed once from the
// 64-byte crypto key the local node shares with it; every packet and every hop range is then
// processed with a fresh copy of that keyed state, so all of them start from the same
// keystream. It protects no packet against change; it stays for peers that still speak it.
//
// States are made at init for the nodes present then and keyed again whenever the core's key
// period changes and at conf; a node added later has none until the chain is built again, and
// its frames fail with the "miss key" lines.
#pragma once

#include <cstdint>

struct vyn_core;
struct vyn_pf;

extern const vyn_pf vyn_pf_crypto_arc4;
