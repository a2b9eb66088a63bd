// fuzz/fuzz_support.h
#pragma once
// FatalError ends the process; under the fuzzer it throws back to the target
// instead, so a clean refusal of bad input counts as a pass, not a crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/core.h"

struct FatalStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void ThrowOnFatal(const char* message) {
    // HEWMAP_FUZZ_STDOUT=1 also shows why an input was refused.
    static const char* show = std::getenv("HEWMAP_FUZZ_STDOUT");
    if (show && *show && *show != '0')
        std::fputs(message, stderr);
    throw FatalStop(message);
}

inline void InstallFatalHook() {
    fatal_error_hook = ThrowOnFatal;
    verbose = false;
    // The programs' own messages (warnings, "Couldn't load", progress) would
    // flood the fuzzer's log and slow it down several times; its reports go to
    // stderr. HEWMAP_FUZZ_STDOUT=1 keeps them, for reading one input's run.
    static bool silenced = false;
    if (!silenced) {
        silenced = true;
        const char* keep = std::getenv("HEWMAP_FUZZ_STDOUT");
        if (!keep || !*keep || *keep == '0') {
            std::fflush(stdout);
            int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd >= 0) {
                dup2(null_fd, 1);
                close(null_fd);
            }
        }
    }
}

// A fresh directory for the target's files, ending in "/": below $TMPDIR
// (fuzz/run.sh points it into the build tree) or /tmp, and removed when the
// fuzzer exits, so runs by hand leave nothing behind either.
inline std::string MakeScratchDirectory(const char* tag) {
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/" + tag + "_XXXXXX";
    if (!mkdtemp(path.data())) {
        std::perror(path.c_str());
        std::abort();
    }
    static std::string made;  // one per target process
    made = path;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
    });
    return path + "/";
}
