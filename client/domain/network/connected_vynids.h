#pragma once
#include <string>
#include <vector>

#include "domain/network/network/network.h"

// Writes the daemon's connected list (the reply text of ListConnected) into the networks: each
// entry's vyn id goes to every network with its network id, in list order. An empty or
// unsuccessful reply changes nothing. Throws on a reply that does not read or an entry whose vyn
// id is missing or no number; the networks updated before that entry keep their new ids.
void applyConnectedList(const std::string &reply, std::vector<Network> &networks);
