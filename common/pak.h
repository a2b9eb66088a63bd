// common/pak.h
#pragma once
// Game files below the game and mod directories, loose or inside the pak
// archives "%spak%d.pak" numbered 0 to 9, found by their relative names.
#include <cstdint>

constexpr int MAX_PAK_ARCHIVES = 10;  // pak0.pak to pak9.pak in each root
constexpr int PAK_HEADER_SIZE = 12;
constexpr int PAK_NAME_SIZE = 56;

constexpr int PAK_ROOT_MOD = 0;
constexpr int PAK_ROOT_GAME = 1;
constexpr int PAK_ROOTS = 2;

// One directory entry, exactly as stored in the archive.
struct PakEntry {
    char name[PAK_NAME_SIZE];  // relative path, NUL-terminated when shorter than 56
    int32_t offset;            // of the file's data from the start of the archive
    int32_t length;            // of the file's data in bytes
};
static_assert(sizeof(PakEntry) == 64);

// Mod directory, empty (the current directory) or ending in a path separator;
// its files take precedence over the game directory's.
extern char moddir[1024];

// Directory of each archive of each root (PAK_ROOT_MOD, PAK_ROOT_GAME), nullptr
// with a count of 0 when the archive is absent.
extern PakEntry* pak_directories[PAK_ROOTS][MAX_PAK_ARCHIVES];
extern int pak_entry_counts[PAK_ROOTS][MAX_PAK_ARCHIVES];

// Reads the directories of every archive of both roots. An archive whose header,
// directory or entries do not fit inside it stops the run, naming the archive.
void ReadPakDirectories();
void ReleasePakDirectories();

// Loads a game file by its relative name: the mod root's loose file, its
// archives 9 down to 0, then the same in the game root. On success *buffer is a
// new[] copy of the file (with a NUL after its end, not counted) and the length
// is returned; the caller frees it with delete[] (unlike LoadWholeFile, whose
// buffers are malloc'ed). Returns 0 with *buffer nullptr when the file is found
// nowhere, is empty or cannot be read.
int LoadPakFile(const char* name, char** buffer);
