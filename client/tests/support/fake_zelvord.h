#pragma once
// The control side of the fake daemon library that the binding tests load in place of
// libzelvord: per export, the reply it writes, how long it takes and what it returns.
#include <cstdint>

extern "C" {
// Forgets every script and recorded call.
void FakeZelvordReset();
// `result` is what Connect and the size companions return; a size companion without a script
// of its own measures its main export's reply. A delay below zero holds each call until
// FakeZelvordRelease().
void FakeZelvordScript(const char *exportName, const char *reply, int delayMs, std::int32_t result);
// The next call of the export answers `reply` in place of its script's, once; several queue up.
void FakeZelvordScriptNext(const char *exportName, const char *reply);
// The calls so far as a JSON array of {"export", "args", "outSize"}; "outSize" is the usable
// size of the result buffer the caller passed. Written into `out` when it fits; returns the
// length.
int FakeZelvordCalls(char *out, int capacity);
// Calls that have started and not yet returned.
int FakeZelvordRunning();
// Lets every call held by a delay below zero return, now and from now on until the next reset.
void FakeZelvordRelease();
}
