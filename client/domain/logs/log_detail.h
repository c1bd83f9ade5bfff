#pragma once
#include <QString>

#include "domain/core/json_record.h"

// The label of a cloud log entry: who was signed in, on which platform.
struct LogDetail {
    JText userId;
    std::string platform;  // "linux", "macOS", "windows", "android", "iOS" or empty
    JText accountId;

    ZELVOR_JSON_FIELDS(LogDetail) {
        v("userId", s.userId);
        v("platform", s.platform);
        v("accountId", s.accountId);
    }
    // Compact JSON text of the three keys in this order.
    std::string toJson() const { return json_record::dump(json_record::write(*this)); }
    QString toString() const;
};
