// common/core.h
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>

// Both programs stop at the first fatal condition; there are no error codes.

// ---- Process-wide state --------------------------------------------------

extern bool verbose;         // set by -v; gates VerbosePrint
extern char qdir[1024];      // path up to and including "vorlak2" and the character after it
extern char gamedir[1024];   // game directory, ending in a path separator
extern bool logging;         // lighter's -l; cleared when the log file cannot be opened

// Scratch size of FormatBounded; the longest text any formatted message may reach.
constexpr int FORMAT_SCRATCH_SIZE = 65536;

// ---- Messages and time ---------------------------------------------------

// Called with the whole banner and message before FatalError prints and
// exits; a fuzzer sets it to throw back into its loop. A hook that returns
// lets FatalError go on as usual.
extern void (*fatal_error_hook)(const char* message);

// Prints the error banner, the message and a newline to stdout in one write, flushes
// and exits 1. When several threads fail at once only the first one reports.
[[noreturn]] void FatalError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void VerbosePrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
double ClockSeconds();

// ---- Bounded strings (sizes count the terminating NUL) --------------------

void FormatBounded(char* dest, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void CopyBounded(char* dest, int size, const char* src);
// Returns the position where writing stopped; the text never exceeds size - 2 characters.
char* AppendBounded(char* dest, int size, const char* src);
int CompareNoCaseN(const char* a, const char* b, int n);  // 0 when equal, -1 otherwise
int CompareNoCase(const char* a, const char* b);
char* DuplicateString(const char* text);  // heap copy from malloc; the caller frees it with free()

// ---- Files ---------------------------------------------------------------

// Both stop with "Error opening %s: %s"; a directory is refused for reading.
FILE* OpenForWriting(const char* path);
FILE* OpenForReading(const char* path);
void ReadOrFail(FILE* f, void* buffer, int count);
void WriteOrFail(FILE* f, const void* buffer, int count);
int FileLength(FILE* f);
bool FileExists(const char* path);  // false for a directory
// Allocates length + 1 bytes with malloc (NUL at length); the caller frees it with free().
int LoadWholeFile(const char* path, char** buffer);

// ---- Paths ---------------------------------------------------------------

// The whole current directory and "/"; one too long for the buffer stops the run.
void CurrentDirectory(char* buffer, int size);
bool PathIsAbsolute(const char* path);  // leading "/" or "\\", or ":" as second character
const char* AbsolutePath(const char* path);  // shared result buffer, overwritten per call
const char* QdirPath(const char* path);      // shared result buffer, overwritten per call
void AddExtensionIfNone(char* path, int size, const char* extension);
void RemoveExtension(char* path);
void ExtensionOf(const char* path, char* buffer, int size);
void SetQdirFromPath(const char* path);

// ---- Byte order (the host is little-endian) ------------------------------

int16_t ShortFromLittle(int16_t v);
int32_t LongFromLittle(int32_t v);
float FloatFromLittle(float v);
int16_t ShortFromBig(int16_t v);
int32_t LongFromBig(int32_t v);

// ---- Lighter log file ----------------------------------------------------

void OpenLogFile(const char* path);
void CloseLogFile();
