#pragma once
#include "domain/core/json_record.h"

// The envelope of every cloud reply. "data" is carried as it came; the caller reads it as the
// record it expects.
struct ZelvorResponse {
    JBool succeeded;
    JInt code;
    JText message;
    Json data;

    ZELVOR_JSON_FIELDS(ZelvorResponse) {
        v("succeeded", s.succeeded);
        v("code", s.code);
        v("message", s.message);
        v.anyValue("data", s.data);
    }

    // Reads a JSON object; throws JsonTypeError on a value of the wrong type.
    static ZelvorResponse fromJson(const Json &j) { return json_record::read<ZelvorResponse>(j); }
    Json toJson() const { return json_record::write(*this); }
};
