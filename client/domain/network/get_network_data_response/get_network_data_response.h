/*
 * Carries the daemon's answer to a list query as a plain record: a status part and an optional
 * list of Datum entries, decoded by fromJson and encoded by toJson over one shared field list.
 */
#pragma once
#include <vector>

#include "domain/network/get_network_data_response/datum.h"

// The daemon's reply to the connected-network list.
struct GetNetworkDataResponse {
    JBool succeeded;
    JInt code;
    JText message;
    std::optional<std::vector<Datum>> data;

    ZELVOR_JSON_FIELDS(GetNetworkDataResponse) {
        v("succeeded", s.succeeded);
        v("code", s.code);
        v("message", s.message);
        v("data", s.data);
    }
    static GetNetworkDataResponse fromJson(const Json &j) {
        return json_record::read<GetNetworkDataResponse>(j);
    }
    Json toJson() const { return json_record::write(*this); }
};
