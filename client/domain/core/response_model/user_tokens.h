/*
 * Maps the token set nested in a user reply, with one field list for both reading and writing.
 */
#pragma once
#include "domain/core/json_record.h"

struct UserTokens {
    // When present, even as empty text, User::accessToken() prefers it to the older token.
    JText accessToken;
    JText refreshToken;
    JText tokenType;
    JInt expiresIn;  // in the cloud's unit; the program never reads it

    ZELVOR_JSON_FIELDS(UserTokens) {
        v("accessToken", s.accessToken);
        v("refreshToken", s.refreshToken);
        v("tokenType", s.tokenType);
        v("expiresIn", s.expiresIn);
    }
    static UserTokens fromJson(const Json &j) { return json_record::read<UserTokens>(j); }
    Json toJson() const { return json_record::write(*this); }
};
