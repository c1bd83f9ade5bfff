#pragma once
// The fake daemon library's record of calls, as the tests read it.
#include <string>
#include <vector>

#include "domain/core/json_record.h"
#include "fake_zelvord.h"

// Every call so far: {"export", "args", "outSize"} each.
inline Json fakeZelvordCalls() {
    std::string text(static_cast<size_t>(FakeZelvordCalls(nullptr, 0)) + 1, '\0');
    FakeZelvordCalls(text.data(), static_cast<int>(text.size()));
    text.resize(text.size() - 1);
    return Json::parse(text);
}

// The calls of one export.
inline std::vector<Json> fakeZelvordCallsOf(const std::string &exportName) {
    std::vector<Json> out;
    for (const Json &call : fakeZelvordCalls())
        if (call["export"] == exportName) out.push_back(call);
    return out;
}
