#pragma once
#include <vector>

#include "domain/core/response_model/account.h"

// The reply of the account list; "data" stays absent (not empty) when the cloud sent none.
struct ListAccountResponse {
    JBool succeeded;
    JInt code;
    JText message;
    std::optional<std::vector<Account>> data;

    ZELVOR_JSON_FIELDS(ListAccountResponse) {
        v("succeeded", s.succeeded);
        v("code", s.code);
        v("message", s.message);
        v("data", s.data);
    }
    static ListAccountResponse fromJson(const Json &j) {
        return json_record::read<ListAccountResponse>(j);
    }
    Json toJson() const { return json_record::write(*this); }
};
