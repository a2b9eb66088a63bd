// common/tokenizer.cpp
#include "common/tokenizer.h"

#include <cstdlib>

#include "common/core.h"

char token_text[MAX_TOKEN];
int script_line = 0;
char last_brush_text[LAST_BRUSH_TEXT_SIZE] = "No brushes processed yet. Look near beginning of map";

namespace {

constexpr const char* INITIAL_BRUSH_TEXT = "No brushes processed yet. Look near beginning of map";

ScriptSource scripts[MAX_INCLUDES];
int current_script = 0;

// Set at program start, so the first token read records where reading began.
bool mark_pending = true;

// Signed byte at most 32: control characters and every byte from 128 up separate tokens.
bool IsSpace(char c) {
    return static_cast<signed char>(c) <= 32;
}

void ReleaseSource(ScriptSource& s) {
    if (s.owned)
        free(s.text);
    s.text = nullptr;
    s.position = nullptr;
    s.end = nullptr;
    s.owned = false;
}

void ReleaseAllSources() {
    for (ScriptSource& s : scripts)
        ReleaseSource(s);
    current_script = 0;
}

[[noreturn]] void LineIncomplete() {
    FatalError("Line %i is incomplete\n", script_line);
}

void CountLineFeed(ScriptSource& s) {
    script_line = s.line;
    s.line++;
}

enum class Skip { Token, EndOfSource };

// Steps over whitespace and comments up to the first character of a token.
Skip SkipToToken(ScriptSource& s, bool crossline) {
    for (;;) {
        while (s.position < s.end && IsSpace(*s.position)) {
            if (*s.position == '\n') {
                if (!crossline)
                    LineIncomplete();
                CountLineFeed(s);
            }
            s.position++;
        }
        if (s.position >= s.end)
            return Skip::EndOfSource;

        const char c = *s.position;
        const bool has_next = s.position + 1 < s.end;
        if (c == ';' || c == '#' || (c == '/' && has_next && s.position[1] == '/')) {
            if (!crossline)
                LineIncomplete();
            while (s.position < s.end && *s.position != '\n')
                s.position++;
            if (s.position >= s.end)
                return Skip::EndOfSource;
            s.position++;
            CountLineFeed(s);
            continue;
        }
        if (c == '/' && has_next && s.position[1] == '*') {
            if (!crossline)
                LineIncomplete();
            s.position += 2;
            while (s.position + 1 < s.end && !(s.position[0] == '*' && s.position[1] == '/')) {
                if (*s.position == '\n')
                    CountLineFeed(s);
                s.position++;
            }
            if (s.position + 1 >= s.end) {
                s.position = s.end;
                return Skip::EndOfSource;
            }
            s.position += 2;
            continue;
        }
        return Skip::Token;
    }
}

void AppendTokenChar(int& length, char c) {
    // One byte stays for the terminator: 1023 characters fit, a 1024th does not.
    if (length == MAX_TOKEN - 1)
        FatalError("Token too large on line %i\n", script_line);
    token_text[length++] = c;
}

void ReadToken(ScriptSource& s) {
    int length = 0;
    if (*s.position == '"') {
        // Line feeds inside quotes belong to the token and are not counted as lines.
        s.position++;
        while (s.position < s.end && *s.position != '"')
            AppendTokenChar(length, *s.position++);
        if (s.position < s.end)
            s.position++;
    } else {
        // A ";" ends the token but stays, so the next call reads it as a comment.
        while (s.position < s.end && !IsSpace(*s.position) && *s.position != ';')
            AppendTokenChar(length, *s.position++);
    }
    token_text[length] = 0;
}

}  // namespace

void OpenScriptFile(const char* path) {
    ReleaseAllSources();
    PushScriptFile(path);
}

void PushScriptFile(const char* name) {
    if (current_script + 1 >= MAX_INCLUDES)
        FatalError("script file exceeded MAX_INCLUDES");
    // The name may be token_text itself; copy it before anything can overwrite it.
    char path[MAX_SCRIPT_NAME];
    CopyBounded(path, sizeof(path), QdirPath(name));
    current_script++;
    ScriptSource& s = scripts[current_script];
    ReleaseSource(s);
    CopyBounded(s.name, sizeof(s.name), path);
    char* text = nullptr;
    int length = LoadWholeFile(s.name, &text);
    printf("entering %s\n", s.name);
    s.text = text;
    s.owned = true;
    s.line = 1;
    s.position = text;
    s.end = text + length;
}

void ScriptFromMemory(const char* text, int length, const char* name) {
    ReleaseAllSources();
    current_script = 1;
    ScriptSource& s = scripts[current_script];
    CopyBounded(s.name, sizeof(s.name), name);
    s.text = const_cast<char*>(text);
    s.owned = false;
    s.line = 1;
    s.position = text;
    s.end = text + (length > 0 ? length : 0);
}

bool NextToken(bool crossline) {
    for (;;) {
        ScriptSource& s = scripts[current_script];
        if (s.position >= s.end)
            return PopScript(crossline);

        if (mark_pending) {
            FormatBounded(last_brush_text, sizeof(last_brush_text), "Line %d, file %s", s.line, s.name);
            mark_pending = false;
        }

        if (SkipToToken(s, crossline) == Skip::EndOfSource)
            return PopScript(crossline);
        ReadToken(s);

        if (strcmp(token_text, "$include") != 0)
            return true;
        // The file name must stand on the "$include" line; the caller sees neither.
        NextToken(false);
        PushScriptFile(token_text);
    }
}

bool TokenOnLine() {
    const ScriptSource& s = scripts[current_script];
    for (const char* c = s.position; c && c < s.end; c++) {
        if (*c == '\n')
            return false;
        if (!IsSpace(*c))
            return *c != ';';
    }
    return false;
}

bool PopScript(bool crossline) {
    if (!crossline)
        LineIncomplete();
    ScriptSource& s = scripts[current_script];
    if (!s.owned && s.text)
        return false;  // a memory text belongs to its caller
    ReleaseSource(s);
    if (current_script <= 1)
        return false;
    current_script--;
    const ScriptSource& outer = scripts[current_script];
    script_line = outer.line;
    printf("returning to %s\n", outer.name);
    return NextToken(crossline);
}

void MarkBrushStart() {
    mark_pending = true;
}

void ResetTokenizer() {
    ReleaseAllSources();
    token_text[0] = 0;
    script_line = 0;
    mark_pending = true;
    CopyBounded(last_brush_text, sizeof(last_brush_text), INITIAL_BRUSH_TEXT);
}
