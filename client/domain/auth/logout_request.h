/*
 * Carries the texts of a sign-out as one JSON object; a single field list drives both reading and
 * writing, and an absent text is written as null, not left out.
 */
#pragma once
#include "domain/core/json_record.h"

// A single sign-on sign-out: realm, client and refresh token.
struct LogoutRequest {
    JText realmName;
    JText clientId;
    JText clientSecret;
    JText refreshToken;

    ZELVOR_JSON_FIELDS(LogoutRequest) {
        v("realmName", s.realmName);
        v("clientId", s.clientId);
        v("clientSecret", s.clientSecret);
        v("refreshToken", s.refreshToken);
    }
    static LogoutRequest fromJson(const Json &j) { return json_record::read<LogoutRequest>(j); }
    Json toJson() const { return json_record::write(*this); }
};
