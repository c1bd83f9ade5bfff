// Lite mode: a whole network from three short node-conf texts, with node keys derived from the
// node ids and the passcode instead of key material.
#include <cstring>
#include <string>

#include "vyn_conf.h"
#include "vyn_conf_file.h"

namespace {

// Five nodes 1001 to 1005 in 10.1.0.0/16, for a network that names no routes of its own.
constexpr char kDefaultLiteRoutes[] =
    "1001|10.1.0.1|255.255.0.0,1002|10.1.0.2|255.255.0.0,1003|10.1.0.3|255.255.0.0,"
    "1004|10.1.0.4|255.255.0.0,1005|10.1.0.5|255.255.0.0";

}  // namespace

int vyn_config_lite(vyn_core *core) {
    const vyn_conf_lite_texts texts = vyn_conf_ext_lite;
    const char *routes = texts.node_route ? texts.node_route : kDefaultLiteRoutes;
    if (vyn_route_items_apply(core, routes) != 0) return -1;
    if (vyn_finish_node_table(core) != 0) return -1;
    if (texts.index_address != nullptr) {
        // An index address "198.51.100.2/9001" is the address of node id 0.
        std::string item = "i|0|" + std::string(texts.index_address).substr(0, 1017);
        for (char &ch : item) {
            if (ch == '/') ch = '|';
        }
        setup_node_address(core, item.c_str());
    }
    if (texts.node_address != nullptr) setup_node_address(core, texts.node_address);
    return 0;
}
