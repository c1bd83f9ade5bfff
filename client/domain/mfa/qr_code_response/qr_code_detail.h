#pragma once
#include "domain/core/json_record.h"

// A generated authenticator-app secret: the secret as text, its QR code (an image file as
// Base64 text), its id for the enable call, and the backup codes in one text.
struct QrCodeDetail {
    JText secretKey;
    JText qrcodeURI;
    JText authenticatorId;
    JText backupCodes;

    ZELVOR_JSON_FIELDS(QrCodeDetail) {
        v("secretKey", s.secretKey);
        v("qrcodeURI", s.qrcodeURI);
        v("authenticatorId", s.authenticatorId);
        v("backupCodes", s.backupCodes);
    }
};
