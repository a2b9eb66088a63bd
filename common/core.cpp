// common/core.cpp
#include "common/core.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

// Shared groundwork for the command-line programs: fatal errors, verbose output, size-limited
// strings, whole-file reading, path handling, byte swapping and the log file handle. Failures
// funnel into FatalError, which does not return, so callers go on without checking results. The
// path functions build on the bounded string functions and on CurrentDirectory. SetQdirFromPath
// fills qdir and gamedir, and has to run before QdirPath can put a directory in front of a
// relative path. AbsolutePath and QdirPath each reuse one static buffer, so a caller must copy a
// result it wants to keep past the next call.
bool verbose = false;
char qdir[1024] = "";
char gamedir[1024] = "";
bool logging = false;

namespace {

// Banner and newline around the formatted message; the longest message is the scratch size.
constexpr int FATAL_BUFFER_SIZE = FORMAT_SCRATCH_SIZE + 64;

// Two flags with different jobs: the atomic one picks a single reporting thread for the process,
// the thread-local one detects FatalError being entered again on the same thread.
std::atomic<bool> fatal_started{false};
thread_local bool fatal_in_this_thread = false;

char absolute_path_buffer[1024];
char qdir_path_buffer[1024];

FILE* log_file = nullptr;

constexpr const char* GAME_NAME = "vorlak2";

// Folds ASCII letters only, so comparisons don't depend on the locale.
int FoldCase(int c) {
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

}  // namespace

// ---- Messages and time ---------------------------------------------------

void (*fatal_error_hook)(const char* message);

void FatalError(const char* fmt, ...) {
    // A fatal error raised while exiting (an exit handler) must not loop.
    if (fatal_in_this_thread)
        std::_Exit(1);
    fatal_in_this_thread = true;

    // The whole message goes out in one write, so threads never interleave half-lines.
    thread_local char message[FATAL_BUFFER_SIZE];
    static const char banner[] = "\n************ ERROR ************\n";
    int used = static_cast<int>(sizeof(banner)) - 1;
    memcpy(message, banner, used);
    va_list args;
    va_start(args, fmt);
    int formatted = vsnprintf(message + used, FORMAT_SCRATCH_SIZE, fmt, args);
    va_end(args);
    if (formatted < 0)
        formatted = 0;
    // vsnprintf returns the length the full text would have had, not what it stored. A
    // 70000-character message therefore adds only 65535 here, which keeps used inside the buffer
    // with room left for the newline and the NUL.
    used += formatted < FORMAT_SCRATCH_SIZE ? formatted : FORMAT_SCRATCH_SIZE - 1;
    message[used++] = '\n';

    if (fatal_error_hook) {
        // Cleared before the hook runs because the hook may throw out of this function. If it
        // stayed set, the next FatalError on this thread would exit at once without a message.
        fatal_in_this_thread = false;
        message[used] = 0;
        fatal_error_hook(message);
    }

    // Only the first failing thread reports and exits; a second one waits for the exit.
    if (fatal_started.exchange(true)) {
        // Never returning keeps the noreturn promise, and std::exit is left to the one thread that
        // won the exchange.
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    fwrite(message, 1, used, stdout);
    fflush(stdout);
    std::exit(1);
}

void VerbosePrint(const char* fmt, ...) {
    if (!verbose)
        return;
    // One call to the stream per message keeps lines from different threads whole.
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
}

// Whole seconds only, so an interval shorter than a second can measure as 0.
double ClockSeconds() {
    return static_cast<double>(std::time(nullptr));
}

// ---- Bounded strings -----------------------------------------------------

void FormatBounded(char* dest, int size, const char* fmt, ...) {
    // Formatting goes to a per-thread scratch first, so an argument may point into dest itself,
    // and dest stays untouched until the full text is ready.
    thread_local char scratch[FORMAT_SCRATCH_SIZE];
    va_list args;
    va_start(args, fmt);
    int formatted = vsnprintf(scratch, sizeof(scratch), fmt, args);
    va_end(args);
    if (formatted < 0)
        scratch[0] = 0;
    scratch[sizeof(scratch) - 1] = 0;
    if (!dest || size <= 0)
        return;
    strncpy(dest, scratch, size - 1);
    dest[size - 1] = 0;
}

void CopyBounded(char* dest, int size, const char* src) {
    if (!dest || !src || size <= 0)
        return;
    // The cut is the point, so copy by hand rather than have strncpy warned about.
    int i = 0;
    for (; i < size - 1 && src[i]; i++)
        dest[i] = src[i];
    // The rest of dest is zeroed, not just one terminator, so size must be the true room in dest
    // even when src is short.
    for (; i < size; i++)
        dest[i] = 0;
}

char* AppendBounded(char* dest, int size, const char* src) {
    if (!dest || !src || size <= 0)
        return dest;
    int n = size - 1;
    char* d = dest;
    // Finds the end of the existing text without looking past size - 1 characters. If no room is
    // left, dest is returned unchanged.
    while (n > 0 && *d) {
        d++;
        n--;
    }
    if (n == 0)
        return d;
    // One position is held back, so the text stays one shorter than CopyBounded allows.
    n--;
    // With size 8 and "abc" in dest, n is 7, then 4 after the walk and 3 after the held-back
    // position, so at most 3 characters are added and the text ends at 6.
    while (n > 0 && *src) {
        *d++ = *src++;
        n--;
    }
    *d = 0;
    return d;
}

// Equal means the first n characters match or both strings end together earlier. With n equal to
// the length of b this is a prefix test, which is how SetQdirFromPath uses it.
int CompareNoCaseN(const char* a, const char* b, int n) {
    while (n-- > 0) {
        int ca = static_cast<unsigned char>(*a++);
        int cb = static_cast<unsigned char>(*b++);
        if (FoldCase(ca) != FoldCase(cb))
            return -1;
        if (!ca)
            return 0;
    }
    return 0;
}

int CompareNoCase(const char* a, const char* b) {
    return CompareNoCaseN(a, b, 99999);
}

char* DuplicateString(const char* text) {
    size_t length = strlen(text);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy)
        FatalError("DuplicateString: out of memory for %zu bytes", length + 1);
    memcpy(copy, text, length + 1);
    return copy;
}

// ---- Files ---------------------------------------------------------------

FILE* OpenForWriting(const char* path) {
    FILE* f = fopen(path, "wb");
    if (!f)
        FatalError("Error opening %s: %s", path, strerror(errno));
    return f;
}

FILE* OpenForReading(const char* path) {
    // A directory opens for reading here but cannot be read; refuse it at the open.
    std::error_code ec;
    // The error_code overload doesn't throw; a path that doesn't exist yields false and is left
    // for fopen to report.
    if (std::filesystem::is_directory(path, ec))
        FatalError("Error opening %s: %s", path, strerror(EISDIR));
    FILE* f = fopen(path, "rb");
    if (!f)
        FatalError("Error opening %s: %s", path, strerror(errno));
    return f;
}

void ReadOrFail(FILE* f, void* buffer, int count) {
    // A negative count is rejected before the cast would turn it into a huge size. A short read at
    // the end of the file is as fatal as a read error, while a count of 0 succeeds.
    if (count < 0 || fread(buffer, 1, count, f) != static_cast<size_t>(count))
        FatalError("File read failure");
}

void WriteOrFail(FILE* f, const void* buffer, int count) {
    if (count < 0 || fwrite(buffer, 1, count, f) != static_cast<size_t>(count))
        FatalError("File write failure");
}

int FileLength(FILE* f) {
    long position = ftell(f);
    if (position < 0 || fseek(f, 0, SEEK_END) != 0)
        FatalError("FileLength: file cannot be measured: %s", strerror(errno));
    long end = ftell(f);
    // Puts the stream back where the caller had it, so measuring doesn't disturb a read in
    // progress.
    fseek(f, position, SEEK_SET);
    if (end < 0)
        FatalError("FileLength: file cannot be measured: %s", strerror(errno));
    // Lengths are int throughout, so a larger file is refused here instead of being narrowed to a
    // wrong value.
    if (end > INT_MAX)
        FatalError("FileLength: file of %ld bytes is larger than %d bytes", end, INT_MAX);
    return static_cast<int>(end);
}

bool FileExists(const char* path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return false;
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    fclose(f);
    return true;
}

int LoadWholeFile(const char* path, char** buffer) {
    FILE* f = OpenForReading(path);
    int length = FileLength(f);
    // The addition is done in size_t because length may be INT_MAX. The extra byte holds the NUL,
    // which the returned length doesn't count; an empty file gives an empty string and 0.
    char* data = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (!data)
        FatalError("LoadWholeFile: out of memory for %s (%d bytes)", path, length);
    data[length] = 0;
    ReadOrFail(f, data, length);
    fclose(f);
    *buffer = data;
    return length;
}

// ---- Paths ---------------------------------------------------------------

void CurrentDirectory(char* buffer, int size) {
    if (!buffer || size <= 0)
        return;
    // The whole directory is taken, however long; one that does not fit stops the run
    // rather than yielding a cut, wrong path.
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec)
        FatalError("CurrentDirectory: cannot read the current directory: %s", ec.message().c_str());
    // AppendBounded keeps at most size - 2 characters, and the separator takes one.
    if (static_cast<long>(cwd.size()) + 1 > size - 2)
        FatalError("CurrentDirectory: current directory %s is longer than %d characters", cwd.c_str(),
                   size - 3);
    CopyBounded(buffer, size, cwd.c_str());
    AppendBounded(buffer, size, "/");
}

bool PathIsAbsolute(const char* path) {
    // Testing path[0] first keeps an empty string from being read past its NUL.
    return path[0] == '/' || path[0] == '\\' || (path[0] && path[1] == ':');
}

const char* AbsolutePath(const char* path) {
    if (PathIsAbsolute(path)) {
        CopyBounded(absolute_path_buffer, sizeof(absolute_path_buffer), path);
        return absolute_path_buffer;
    }
    CurrentDirectory(absolute_path_buffer, sizeof(absolute_path_buffer));
    AppendBounded(absolute_path_buffer, sizeof(absolute_path_buffer), path);
    return absolute_path_buffer;
}

const char* QdirPath(const char* path) {
    // An absolute path comes back as the caller's own pointer, not the shared buffer, so its
    // lifetime is the caller's.
    if (PathIsAbsolute(path))
        return path;
    FormatBounded(qdir_path_buffer, sizeof(qdir_path_buffer), "%s%s", qdir, path);
    return qdir_path_buffer;
}

void AddExtensionIfNone(char* path, int size, const char* extension) {
    size_t length = strlen(path);
    if (length > 0) {
        const char* c = path + length - 1;
        // Searches backwards within the last component only: "maps.d/a" gets the extension,
        // "maps/a.b" doesn't. The first character of the path is never tested, so a lone leading
        // dot doesn't count as an extension.
        while (*c != '/' && c != path) {
            if (*c == '.')
                return;
            c--;
        }
    }
    AppendBounded(path, size, extension);
}

void RemoveExtension(char* path) {
    size_t length = strlen(path);
    if (length <= 1)
        return;
    size_t i = length - 1;
    while (path[i] != '.') {
        // Stops at the start of the last component, so a dot in a directory name is never cut:
        // "a.b/c" stays as it is. The loop keeps i at 1 or more, which makes path[i - 1] valid.
        if (path[i - 1] == '/')
            return;
        i--;
        if (i == 0)
            return;
    }
    path[i] = 0;
}

void ExtensionOf(const char* path, char* buffer, int size) {
    size_t length = strlen(path);
    // i is the candidate first character of the extension and the dot is looked for just before
    // it: in "a.bsp" the match comes at i = 2 and "bsp" is copied.
    for (size_t i = length; i-- > 1;) {
        if (path[i - 1] == '.') {
            CopyBounded(buffer, size, path + i);
            return;
        }
    }
    CopyBounded(buffer, size, "");
}

void SetQdirFromPath(const char* path) {
    char work[1024];
    if (PathIsAbsolute(path)) {
        CopyBounded(work, sizeof(work), path);
    } else {
        CurrentDirectory(work, sizeof(work));
        AppendBounded(work, sizeof(work), path);
    }

    const int name_length = static_cast<int>(strlen(GAME_NAME));
    size_t length = strlen(work);
    const char* match = nullptr;
    // Scanning from the end picks the last occurrence of the name, ignoring case, when the path
    // holds several.
    for (size_t i = length; i-- > 1;) {
        if (CompareNoCaseN(work + i, GAME_NAME, name_length) == 0) {
            match = work + i;
            break;
        }
    }
    if (!match)
        FatalError("SetQdirFromPath: no '%s' in %s", GAME_NAME, work);

    const char* after = match + name_length;  // normally the separator after the name
    // qdir is set and shown even when nothing follows the name; only then is
    // the missing gamedir reported.
    int qdir_size = static_cast<int>(after - work) + 2;
    // The 2 covers the character after the name and the NUL. For "/g/vorlak2/base/a.map", after is
    // at 10, so size 12 copies the 11 characters "/g/vorlak2/". The clamp matters when work is
    // full and ends in the name, where the sum would be 1025.
    CopyBounded(qdir, qdir_size < int(sizeof(qdir)) ? qdir_size : int(sizeof(qdir)), work);
    VerbosePrint("qdir: %s\n", qdir);
    if (*after == 0)
        FatalError("No gamedir in %s", work);

    const char* c = after + 1;
    while (*c && *c != '/' && *c != '\\')
        c++;
    if (*c == 0)
        FatalError("No gamedir in %s", work);
    // In the same example c stops at 15 and size 17 gives "/g/vorlak2/base/". No clamp is needed:
    // c is at a separator before the NUL of a 1024-byte buffer, so the size is at most 1024.
    CopyBounded(gamedir, static_cast<int>(c - work) + 2, work);
    VerbosePrint("gamedir: %s\n", gamedir);
}

// ---- Byte order ----------------------------------------------------------

int16_t ShortFromLittle(int16_t v) {
    return v;
}

int32_t LongFromLittle(int32_t v) {
    return v;
}

float FloatFromLittle(float v) {
    return v;
}

int16_t ShortFromBig(int16_t v) {
    // Swapped as unsigned so that shifting a negative value right doesn't drag sign bits into the
    // result; 0x1234 becomes 0x3412.
    uint16_t u = static_cast<uint16_t>(v);
    return static_cast<int16_t>(static_cast<uint16_t>((u >> 8) | (u << 8)));
}

int32_t LongFromBig(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    // Each term moves one byte to its mirrored place: 0x11223344 becomes 0x44332211.
    u = (u >> 24) | ((u >> 8) & 0xff00u) | ((u << 8) & 0xff0000u) | (u << 24);
    return static_cast<int32_t>(u);
}

// ---- Lighter log file ----------------------------------------------------

void OpenLogFile(const char* path) {
    log_file = fopen(path, "w");
    if (!log_file) {
        printf("Could not open log file - logging disabled.\n");
        // A log that can't be opened is not fatal; clearing the flag lets the run go on without
        // one.
        logging = false;
    }
}

void CloseLogFile() {
    if (log_file)
        fclose(log_file);
    // Resetting the handle makes a second close harmless, as is a close after a failed open.
    log_file = nullptr;
}
