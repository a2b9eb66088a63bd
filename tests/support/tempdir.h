// tests/support/tempdir.h
#pragma once
// Fresh directories under /tmp for tests that write files. Defined here,
// inline, rather than in a source of the support library: they report through
// GoogleTest, which the tools that link that library do not use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/gamefiles.h"

// Makes "/tmp/" + tag + "_XXXXXX" with mkdtemp and returns its path (no
// trailing "/"). When that fails the test fails and the result is fallback.
inline std::string MakeTestDirectory(const std::string& tag, const std::string& fallback) {
    std::string pattern = "/tmp/" + tag + "_XXXXXX";
    const char* dir = mkdtemp(pattern.data());
    EXPECT_NE(dir, nullptr);
    if (dir)
        NoteTemporaryDirectory(dir);
    return dir ? dir : fallback;
}

// A death test's child ends inside its statement, before any destructor runs;
// a "threadsafe" child even makes the test's directories again. Directories
// made in a child go when it exits.
inline void RemoveAtChildExit(const std::string& path) {
    static std::vector<std::string>* paths = nullptr;
    if (!paths) {
        paths = new std::vector<std::string>;
        atexit([] {
            std::error_code ec;
            for (const std::string& p : *paths)
                std::filesystem::remove_all(p, ec);
        });
    }
    paths->push_back(path);
}

// Such a directory, removed with everything in it when the test ends. path has
// no trailing "/", dir is path + "/".
struct ScopedTempDir {
    std::string path;
    std::string dir;
    explicit ScopedTempDir(const std::string& tag)
        : path(MakeTestDirectory(tag, "/tmp/" + tag + "_failed")), dir(path + "/") {
        if (testing::internal::InDeathTestChild())
            RemoveAtChildExit(path);
    }
    ~ScopedTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
};
