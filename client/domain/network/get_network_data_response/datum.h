#pragma once
#include "domain/core/json_record.h"

// One connected network in the daemon's connected list.
struct Datum {
    JText networkId;
    JText vynid;  // the engine instance slot as decimal text

    ZELVOR_JSON_FIELDS(Datum) {
        v("networkId", s.networkId);
        v("vynid", s.vynid);
    }
    static Datum fromJson(const Json &j) { return json_record::read<Datum>(j); }
    Json toJson() const { return json_record::write(*this); }
};
