// fuzz/fuzz_support.h
#pragma once
// FatalError ends the process; under the fuzzer it throws back to the target
// instead, so a clean refusal of bad input counts as a pass, not a crash.
#include <stdexcept>

#include "common/core.h"

struct FatalStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void ThrowOnFatal(const char* message) { throw FatalStop(message); }

inline void InstallFatalHook() {
    fatal_error_hook = ThrowOnFatal;
    // Fatal messages go to stdout; the fuzzer's own log is enough.
    verbose = false;
}
