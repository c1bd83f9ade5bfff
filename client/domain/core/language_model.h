#pragma once
#include <QString>

#include "domain/core/json_record.h"

// One offered language: its code, its name as shown, and whether it is the chosen one.
struct LanguageModel {
    QString code;
    QString value;
    bool selected = false;

    bool operator==(const LanguageModel &) const = default;
    Json toJson() const {
        return Json{
            {"code", code.toStdString()}, {"value", value.toStdString()}, {"selected", selected}};
    }
};
