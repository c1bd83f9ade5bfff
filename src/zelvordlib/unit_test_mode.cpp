/*
 * Keeps the switch in one atomic, so threads can read it while another sets it.
 */
#include "unit_test_mode.h"

#include <atomic>

namespace {

std::atomic<bool> unitTest{false};

}  // namespace

void setUnitTest(bool on) {
    unitTest = on;
}

bool isUnitTest() {
    return unitTest;
}
