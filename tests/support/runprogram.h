// tests/support/runprogram.h
#pragma once
// Running a built program (or any shell command) from a test and keeping what
// it printed and how it ended.
#include <string>

struct RunResult {
    std::string out;  // standard output and standard error together
    int status;       // exit status; -1 when it could not start or did not exit
};

// Runs the command through the shell with " 2>&1" appended, so the messages on
// either stream arrive in one text in the order they were written.
RunResult RunCommand(const std::string& command);
