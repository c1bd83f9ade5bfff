/*
 * Ties the JSON keys of a second-factor challenge to optional members, so a flag the reply left
 * out stays distinct from one sent as false.
 */
#pragma once
#include "domain/core/json_record.h"

// The second-factor challenge a sign-in reply carries in place of a User.
struct MFAResponse {
    JBool appAuthEnabled;
    JBool smsAuthEnabled;
    JBool appAuthPending;
    JBool smsAuthPending;
    JText accessCode;
    JText smsPhoneNumber;
    JText email;
    JBool emailAuthEnabled;

    // The quoted text is the JSON key, so renaming a member leaves the wire format unchanged.
    ZELVOR_JSON_FIELDS(MFAResponse) {
        v("appAuthEnabled", s.appAuthEnabled);
        v("smsAuthEnabled", s.smsAuthEnabled);
        v("appAuthPending", s.appAuthPending);
        v("smsAuthPending", s.smsAuthPending);
        v("accessCode", s.accessCode);
        v("smsPhoneNumber", s.smsPhoneNumber);
        v("email", s.email);
        v("emailAuthEnabled", s.emailAuthEnabled);
    }
    ZELVOR_MAP_CODEC(MFAResponse)
};
