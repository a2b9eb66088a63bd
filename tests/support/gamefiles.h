// tests/support/gamefiles.h
#pragma once
// Writers of the game's files for tests and tools: temporary game directories,
// .wal textures, PCX and IFF pictures, pak archives and level files.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using FileBytes = std::vector<uint8_t>;

// ---- Files and directories ---------------------------------------------------

// A fresh directory under /tmp; the result ends in "/". Tests own theirs
// through ScopedTempDir (tests/support/tempdir.h), which removes it.
std::string MakeTempDirectory(const char* tag = "hewmap");
// Adds the path to the list named by HEWMAP_TEMP_LOG (when set), which the
// suite's last test reads to show that every directory of the run went.
void NoteTemporaryDirectory(const std::string& path);
// Creates dir + name + "/" (and its parents) and returns it.
std::string MakeSubdirectory(const std::string& dir, const std::string& name);
// A game tree below root, the way the tools find it from a map path:
// root + "vorlak2/" + game + "/" with its "maps/" directory; returns the game
// directory (ending in "/"), suitable for gamedir.
std::string MakeGameDirectory(const std::string& root, const std::string& game = "base");
void RemoveDirectoryTree(const std::string& dir);

// Writes the bytes, creating the parent directories.
void WriteFileBytes(const std::string& path, const FileBytes& bytes);
void WriteFileText(const std::string& path, const std::string& text);
// The whole file; empty when it cannot be read.
FileBytes ReadFileBytes(const std::string& path);
bool FileIsPresent(const std::string& path);

// Points gamedir and moddir at the given roots (each "" or ending in "/").
void SetGameRoots(const std::string& game_root, const std::string& mod_root);

// ---- Textures -----------------------------------------------------------------

struct WalTexture {
    std::string name;      // as the map names it, stored in the header's first 32 bytes
    int width = 16;
    int height = 16;
    std::string animname;  // next frame, empty for none
    int flags = 0;
    int contents = 0;
    int value = 0;
    FileBytes pixels;          // width * height palette indices; empty fills with fill_index
    uint8_t fill_index = 0;
};

// A .wal file: the 100-byte header, then the full-size block and three
// smaller blocks, each half the size of the one before.
FileBytes MakeWal(const WalTexture& texture);
// Writes root + "textures/" + name + ".wal".
void WriteWal(const std::string& root, const WalTexture& texture);

// ---- Pictures -------------------------------------------------------------------

// 256 entries of red, green, blue; entry i is (i, 255 - i, i / 2) unless given.
FileBytes MakePalette();

// An 8-bit run-length PCX picture; the palette (768 bytes) ends the file after
// the usual 0x0C marker. pixels holds width * height indices.
FileBytes MakePcx(int width, int height, const FileBytes& pixels, const FileBytes& palette);
// "pics/colormap.pcx": a small picture that carries the palette.
void WriteColormap(const std::string& root, const FileBytes& palette);

// An IFF picture of the given form type ("PBM " or "ILBM") with a "BMHD", an
// optional "CMAP" (palette empty: none) and a "BODY" chunk, rows stored plain
// (compression 0) or in ByteRun1 (compression 1).
FileBytes MakeLbm(int width, int height, const FileBytes& pixels, const FileBytes& palette, int compression,
              const char* form_type = "PBM ");

// ---- Pak archives -----------------------------------------------------------------

using PakFileList = std::vector<std::pair<std::string, FileBytes>>;

// An archive with the files' data after the 12-byte header and the directory
// at the end, entries in list order. Names longer than 56 bytes are cut.
FileBytes MakePak(const PakFileList& files);
// Writes root + "pak<number>.pak".
void WritePak(const std::string& root, int number, const PakFileList& files);

// ---- Level files -------------------------------------------------------------------

// Fills every level table with a small level: a floor face in a one-node tree,
// a brush, an area and portal, lighting, visibility for two clusters, entity
// text, pop bytes and, for the variant, surface colours.
void FillSampleLevel(bool variant);
// Saves the level tables with SaveBSPFile as version 41 (variant) or 38.
void WriteLevelFile(const std::string& path, bool variant);

// An independent level image: the given lumps (index order, one per directory
// entry of the version) stored in index order, each padded to 4 bytes.
FileBytes MakeLevelImage(int version, const std::vector<FileBytes>& lumps);
// The bytes of one lump of a level image (empty when the entry lies outside it).
FileBytes LumpOfImage(const FileBytes& image, int lump);
// The lump's directory entry of a level image.
int32_t LumpOffsetOfImage(const FileBytes& image, int lump);
int32_t LumpLengthOfImage(const FileBytes& image, int lump);
// Overwrites a 32-bit little-endian value in an image.
void PokeInt32(FileBytes& image, size_t offset, int32_t value);
int32_t PeekInt32(const FileBytes& image, size_t offset);
