// tests/support/runprogram.cpp
#include "tests/support/runprogram.h"

#include <sys/wait.h>

#include <cstdio>

// Runs a shell command through popen and reads its output to the end before pclose collects the
// status; a command killed by a signal gives -1.
RunResult RunCommand(const std::string& command) {
    RunResult result{"", -1};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        result.out.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
