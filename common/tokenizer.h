// common/tokenizer.h
#pragma once

// Whitespace-separated tokens from a stack of script sources: the bottom source is
// the map file or a text in memory; each "$include" pushes the next entry.

// Entry 0 is never a source, so at most seven are open: the bottom one and six inclusions.
constexpr int MAX_INCLUDES = 8;
constexpr int MAX_TOKEN = 1024;            // token_text holds at most 1023 characters
constexpr int MAX_SCRIPT_NAME = 1024;
constexpr int LAST_BRUSH_TEXT_SIZE = 2000;

struct ScriptSource {
    char name[MAX_SCRIPT_NAME];  // path as opened, or "memory buffer"
    char* text;                  // whole source text; freed at its end when owned
    const char* position;        // next character to read
    const char* end;             // one past the last character; a NUL inside is ordinary
    int line;                    // line the read position is on, from 1
    bool owned;                  // loaded from a file, so freed when its end is reached
};

extern char token_text[MAX_TOKEN];
extern int script_line;  // line number quoted in the tokenizer's messages
extern char last_brush_text[LAST_BRUSH_TEXT_SIZE];

// Opens the map file as the bottom source (entry 1).
void OpenScriptFile(const char* path);
// Pushes a file (through QdirPath) onto the stack; prints "entering %s\n".
void PushScriptFile(const char* name);
// Starts the bottom source on a text in memory; the text is neither copied nor freed,
// and its end returns false. The name appears in last_brush_text and messages.
void ScriptFromMemory(const char* text, int length, const char* name = "memory buffer");

// Reads the next token into token_text; false at the end of the input. With crossline
// off the token must stand on the current line, else "Line %i is incomplete\n".
bool NextToken(bool crossline);
// True when another token starts on the current line; ";" and a line feed say no.
bool TokenOnLine();
// Called at the end of a source: returns to the including script, or false.
bool PopScript(bool crossline);
// The next token read records its line and file in last_brush_text.
void MarkBrushStart();

// Back to the program-start state (empty stack, pending mark, initial last_brush_text),
// freeing the texts of open file sources; for running several inputs in one process.
void ResetTokenizer();
