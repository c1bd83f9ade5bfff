// The process-wide unit-test switch: off at load, switched on by the mock server's set-up. While
// it is on the log writes nothing, files keep their modes and the engine configuration leaves out
// what a test machine cannot run. A leaf: code that only asks for the switch needs no more.
#pragma once

void setUnitTest(bool on);
bool isUnitTest();
