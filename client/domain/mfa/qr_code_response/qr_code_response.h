#pragma once
#include <optional>

#include "domain/mfa/qr_code_response/qr_code_detail.h"

// The reply of the generate call and of both authenticator enable calls.
struct QrCodeResponse {
    JBool succeeded;
    JInt code;
    JText message;
    std::optional<QrCodeDetail> data;

    ZELVOR_JSON_FIELDS(QrCodeResponse) {
        v("succeeded", s.succeeded);
        v("code", s.code);
        v("message", s.message);
        v("data", s.data);
    }
    static QrCodeResponse fromJson(const Json &j) { return json_record::read<QrCodeResponse>(j); }
};
