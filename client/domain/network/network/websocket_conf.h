/*
 * Wraps the optional list of websocket relays in an object of its own, so Network nests them one
 * level deeper than its forward nodes, which are a bare list.
 */
#pragma once
#include <vector>

#include "domain/core/json_record.h"

// A websocket relay.
struct WebsocketNode {
    JText nodeId;
    JText ipv4;
    JText ipv6;
    JInt port;

    ZELVOR_JSON_FIELDS(WebsocketNode) {
        v("nodeId", s.nodeId);
        v("ipv4", s.ipv4);
        v("ipv6", s.ipv6);
        v("port", s.port);
    }
    ZELVOR_MAP_CODEC(WebsocketNode)
};

struct WebsocketConf {
    std::optional<std::vector<WebsocketNode>> websocketNodes;

    ZELVOR_JSON_FIELDS(WebsocketConf) { v("websocketNodes", s.websocketNodes); }
    ZELVOR_MAP_CODEC(WebsocketConf)
};
