/*
 * Holds a single process-wide hook and hands it each step's name when set.
 */
#include "start_steps.h"

namespace zelvor {

namespace {

StartHook hook_;

}  // namespace

void SetStartHook(StartHook hook) {
    hook_ = std::move(hook);
}

void StartStep(const std::string &step) {
    if (hook_) hook_(step);
}

}  // namespace zelvor
