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

// Makes "/tmp/" + tag + "_XXXXXX" with mkdtemp and returns its path (no
// trailing "/"). When that fails the test fails and the result is fallback.
inline std::string MakeTestDirectory(const std::string& tag, const std::string& fallback) {
    std::string pattern = "/tmp/" + tag + "_XXXXXX";
    const char* dir = mkdtemp(pattern.data());
    EXPECT_NE(dir, nullptr);
    return dir ? dir : fallback;
}

// Such a directory, removed with everything in it when the test ends.
struct ScopedTempDir {
    std::string path;
    explicit ScopedTempDir(const std::string& tag) : path(MakeTestDirectory(tag, "/tmp/" + tag + "_failed")) {}
    ~ScopedTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
};
