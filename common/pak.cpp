// common/pak.cpp
#include "common/pak.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/core.h"

char moddir[1024];

PakEntry* pak_directories[PAK_ROOTS][MAX_PAK_ARCHIVES];
int pak_entry_counts[PAK_ROOTS][MAX_PAK_ARCHIVES];

namespace {

const char* RootPath(int root) {
    return root == PAK_ROOT_MOD ? moddir : gamedir;
}

void PakPath(char* path, int size, int root, int number) {
    FormatBounded(path, size, "%spak%d.pak", RootPath(root), number);
}

int32_t ReadInt32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return LongFromLittle(v);
}

char* AllocateFileBuffer(int length) {
    char* buffer = new (std::nothrow) char[size_t(length) + 1];
    if (!buffer)
        FatalError("LoadPakFile: out of memory");
    buffer[length] = 0;
    return buffer;
}

// Every entry must lie inside its archive, so that no later read can run off
// its end or take a negative length. A refused directory is freed first: a
// caller that turns fatal errors into exceptions (a fuzzer) must not lose it.
void CheckPakEntries(const char* path, PakEntry* entries, int count, int archive_length) {
    for (int i = 0; i < count; i++) {
        const PakEntry& e = entries[i];
        int32_t offset = LongFromLittle(e.offset);
        int32_t length = LongFromLittle(e.length);
        if (offset < 0 || length < 0 || int64_t(offset) + int64_t(length) > int64_t(archive_length)) {
            char name[PAK_NAME_SIZE + 1];
            memcpy(name, e.name, PAK_NAME_SIZE);
            name[PAK_NAME_SIZE] = 0;
            delete[] entries;
            FatalError("ReadPakDirectories: %s: entry %d (%s) lies outside the archive "
                       "(offset %d, length %d, archive size %d)",
                       path, i, name, offset, length, archive_length);
        }
    }
}

// Each refusal closes the archive first, for the same reason.
void ReadPakDirectory(int root, int number) {
    char path[1024];
    PakPath(path, sizeof(path), root, number);
    if (!FileExists(path))
        return;
    FILE* f = OpenForReading(path);
    int archive_length = FileLength(f);
    uint8_t header[PAK_HEADER_SIZE];
    if (archive_length < PAK_HEADER_SIZE || fread(header, 1, sizeof(header), f) != sizeof(header)) {
        fclose(f);
        FatalError("ReadPakDirectories: %s is too short for a pak header (%d bytes)", path, archive_length);
    }
    int32_t dir_offset = ReadInt32(header + 4);
    int32_t dir_length = ReadInt32(header + 8);
    if (dir_offset < 0 || dir_length < 0 || int64_t(dir_offset) + int64_t(dir_length) > int64_t(archive_length)) {
        fclose(f);
        FatalError("ReadPakDirectories: %s: directory (offset %d, length %d) lies outside the archive (%d bytes)",
                   path, dir_offset, dir_length, archive_length);
    }
    // A partial last entry is ignored.
    int count = dir_length / int(sizeof(PakEntry));
    PakEntry* entries = new PakEntry[size_t(count > 0 ? count : 1)];
    size_t bytes = size_t(count) * sizeof(PakEntry);
    if (fseek(f, dir_offset, SEEK_SET) != 0 || fread(entries, 1, bytes, f) != bytes) {
        fclose(f);
        delete[] entries;
        FatalError("ReadPakDirectories: %s: directory cannot be read", path);
    }
    fclose(f);
    CheckPakEntries(path, entries, count, archive_length);
    pak_directories[root][number] = entries;
    pak_entry_counts[root][number] = count;
}

// A stored name fills all 56 bytes when it has no NUL; compare a terminated copy.
bool PakNameMatches(const PakEntry& entry, const char* name) {
    char stored[PAK_NAME_SIZE + 1];
    memcpy(stored, entry.name, PAK_NAME_SIZE);
    stored[PAK_NAME_SIZE] = 0;
    return CompareNoCase(stored, name) == 0;
}

// True when the loose file exists, which ends the search even if it cannot be read.
bool LoadLooseFile(int root, const char* name, char** buffer, int* length) {
    char path[1024];
    FormatBounded(path, sizeof(path), "%s%s", RootPath(root), name);
    if (!FileExists(path))
        return false;
    FILE* f = OpenForReading(path);
    int n = FileLength(f);
    *length = 0;
    if (n > 0) {
        char* data = AllocateFileBuffer(n);
        if (fread(data, 1, size_t(n), f) != size_t(n)) {
            printf("LoadPakFile: Error reading %s\n", path);
            delete[] data;
        } else {
            *buffer = data;
            *length = n;
        }
    }
    fclose(f);
    return true;
}

int LoadPakEntry(int root, int number, const PakEntry& entry, char** buffer) {
    char path[1024];
    PakPath(path, sizeof(path), root, number);
    FILE* f = OpenForReading(path);
    int32_t offset = LongFromLittle(entry.offset);
    int32_t length = LongFromLittle(entry.length);
    // The archive may have shrunk since its directory was read.
    if (fseek(f, offset, SEEK_SET) != 0 || offset > FileLength(f)) {
        printf("LoadPakFile: Unexpected EOF in pak\n");
        fclose(f);
        return 0;
    }
    if (length == 0) {
        fclose(f);
        return 0;
    }
    char* data = AllocateFileBuffer(length);
    if (fread(data, 1, size_t(length), f) != size_t(length)) {
        printf("LoadPakFile: Error reading %s from pak\n", path);
        delete[] data;
        fclose(f);
        return 0;
    }
    fclose(f);
    *buffer = data;
    return length;
}

// Searches one root: its loose file, then its archives from the highest number
// down, each in directory order. Returns true when the search ends here.
bool SearchRoot(int root, const char* name, char** buffer, int* length) {
    if (LoadLooseFile(root, name, buffer, length))
        return true;
    for (int number = MAX_PAK_ARCHIVES - 1; number >= 0; number--) {
        const PakEntry* entries = pak_directories[root][number];
        for (int i = 0; i < pak_entry_counts[root][number]; i++) {
            if (PakNameMatches(entries[i], name)) {
                // A failed read does not fall back to lower archives or roots.
                *length = LoadPakEntry(root, number, entries[i], buffer);
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void ReadPakDirectories() {
    for (int number = 0; number < MAX_PAK_ARCHIVES; number++) {
        for (int root = 0; root < PAK_ROOTS; root++) {
            delete[] pak_directories[root][number];
            pak_directories[root][number] = nullptr;
            pak_entry_counts[root][number] = 0;
        }
        ReadPakDirectory(PAK_ROOT_GAME, number);
        ReadPakDirectory(PAK_ROOT_MOD, number);
    }
}

void ReleasePakDirectories() {
    for (int root = 0; root < PAK_ROOTS; root++) {
        for (int number = 0; number < MAX_PAK_ARCHIVES; number++) {
            delete[] pak_directories[root][number];
            pak_directories[root][number] = nullptr;
            pak_entry_counts[root][number] = 0;
        }
    }
}

int LoadPakFile(const char* name, char** buffer) {
    *buffer = nullptr;
    int length = 0;
    if (SearchRoot(PAK_ROOT_MOD, name, buffer, &length))
        return length;
    if (SearchRoot(PAK_ROOT_GAME, name, buffer, &length))
        return length;
    return 0;
}
