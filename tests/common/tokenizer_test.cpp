// Script tokenizer: tokens, comments, quoting, line rules, "$include" and brush marks.
#include "common/tokenizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/core.h"
#include "tests/support/tempdir.h"

namespace {

// Fixture that gives each test a tokenizer with no source open. The tokenizer keeps its state in
// globals such as token_text, script_line and last_brush_text, so a test must open a source with
// ScriptFromMemory or OpenScriptFile first and then step through it with NextToken, reading the
// globals between calls.
class TokenizerTest : public testing::Test {
protected:
    void SetUp() override {
        ResetTokenizer();
        // Include names are resolved through qdir, so a directory set by one test must not carry
        // over into the next.
        qdir[0] = 0;
    }
    // Also drops sources that a test leaves half read, before its temporary files and texts are
    // out of use for good.
    void TearDown() override { ResetTokenizer(); }
};

// Opens the text as a memory source and reads to its end. The text is passed as pointer and length
// and stays alive for the whole loop, so callers may pass a temporary string.
std::vector<std::string> TokensOf(const std::string& text) {
    ScriptFromMemory(text.data(), static_cast<int>(text.size()));
    std::vector<std::string> tokens;
    // True allows the next token to be on a later line. token_text is overwritten by the next
    // read, so each token is copied into the vector.
    while (NextToken(true))
        tokens.push_back(token_text);
    return tokens;
}

// A fresh directory under /tmp, removed with everything in it when the test ends.
struct TempDir : ScopedTempDir {
    TempDir() : ScopedTempDir("hewmap_tokenizer") {}
};

// Returns the path so that a caller can create the file and use its name in one expression. Binary
// mode keeps the bytes as given, including a missing final line feed.
std::string WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    return path;
}

// Files chain0 .. chain<count-1>, each including the next; every file holds its own
// number as a token before and after its "$include".
std::string WriteIncludeChain(const std::string& dir, int count) {
    for (int i = 0; i < count; i++) {
        std::string text = "before" + std::to_string(i) + "\n";
        // The last file has no include, which ends the chain. A count of 7 makes chain0 to chain6
        // with six includes.
        if (i + 1 < count)
            text += "$include " + dir + "/chain" + std::to_string(i + 1) + ".txt\n";
        text += "after" + std::to_string(i) + "\n";
        WriteFile(dir + "/chain" + std::to_string(i) + ".txt", text);
    }
    return dir + "/chain0.txt";
}

}  // namespace

// The text is a std::string and not a plain pointer so that a case can hold a NUL byte and still
// carry its full length.
struct TokenCase {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
};

TEST_F(TokenizerTest, SplitsTextIntoTokens) {
    // Some literals are split, as in "b\xff" "c", because a hex escape takes in following hex
    // digits and would swallow the c. The NUL case passes its length of 3, since the constructor
    // without a length would stop at the NUL.
    const TokenCase cases[] = {
        {"quoted", "a \"b c\" d", {"a", "b c", "d"}},
        {"slash comment", "// note\nx", {"x"}},
        {"block comment", "/* x */ y", {"y"}},
        {"semicolon ends a token", "a;b", {"a"}},
        {"semicolon comment", "a ; rest\nb", {"a", "b"}},
        {"hash inside a token", "a#b", {"a#b"}},
        {"slashes inside a token", "a//b", {"a//b"}},
        {"every comment kind", "# one\n; two\n// three\n/* four\n */x", {"x"}},
        {"single star and slash inside a block", "/* a * b / c */z", {"z"}},
        {"slash star slash does not close", "/*/ y */ z", {"z"}},
        {"block comment never closed", "a /* open", {"a"}},
        {"empty quotes", "\"\" x", {"", "x"}},
        {"quotes keep semicolons and line feeds", "\"a;b\nc\" d", {"a;b\nc", "d"}},
        {"unterminated quote ends with the text", "\"open end", {"open end"}},
        {"quote inside a plain token", "a\"b", {"a\"b"}},
        {"byte above 127 separates", "a\x80" "b\xff" "c", {"a", "b", "c"}},
        {"control characters separate", "a\tb\rc\x01" "d", {"a", "b", "c", "d"}},
        {"nul is ordinary whitespace", std::string("a\0b", 3), {"a", "b"}},
        {"no final line feed", "x y", {"x", "y"}},
        {"lone slash", "/ x/", {"/", "x/"}},
        {"only comments", "// a\n; b\n", {}},
        {"empty", "", {}},
        {"braces", "{\n\"classname\" \"worldspawn\"\n}\n", {"{", "classname", "worldspawn", "}"}},
        {"include is case-sensitive", "$INCLUDE x.map", {"$INCLUDE", "x.map"}},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may end inside an open quote or comment, so the next one starts from a fresh
        // tokenizer.
        ResetTokenizer();
        EXPECT_EQ(TokensOf(c.text), c.tokens);
    }
}

// Asking again after the end must keep returning false, because callers may loop past it. The text
// is compared at the end to show that tokenizing does not write terminators into the caller's
// buffer.
TEST_F(TokenizerTest, EndOfMemoryTextReturnsFalseAndKeepsTheText) {
    const std::string text = "one two";
    ScriptFromMemory(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(NextToken(true));
    ASSERT_TRUE(NextToken(true));
    EXPECT_STREQ(token_text, "two");
    EXPECT_FALSE(NextToken(true));
    EXPECT_FALSE(NextToken(true));  // stays ended
    EXPECT_EQ(text, "one two");
}

TEST_F(TokenizerTest, LengthDecidesTheEndNotANul) {
    const char text[] = "abc def";
    // Five bytes cover "abc d", so the second token is cut to d even though more letters follow in
    // memory. The given length is the limit, and the buffer needs no terminator.
    ScriptFromMemory(text, 5);
    ASSERT_TRUE(NextToken(true));
    EXPECT_STREQ(token_text, "abc");
    ASSERT_TRUE(NextToken(true));
    EXPECT_STREQ(token_text, "d");
    EXPECT_FALSE(NextToken(true));
}

// Reading before any source is opened is allowed and looks just like the end of a text.
TEST_F(TokenizerTest, NothingOpenReadsAsTheEnd) {
    EXPECT_FALSE(NextToken(true));
    EXPECT_FALSE(TokenOnLine());
}

// script_line is the number of the last line whose line feed was passed.
TEST_F(TokenizerTest, LineCountingSkipsQuotedLineFeeds) {
    // Line feeds passed before each token: none for a, two for b, then one after the // comment
    // and one inside the block comment, which makes 4 for the quoted token. The feed inside the
    // quotes is not counted, and the one after them gives 5 for h.
    const std::string text = "a\n\nb // c\n/* d\ne */ \"f\ng\"\nh i";
    ScriptFromMemory(text.data(), static_cast<int>(text.size()));
    struct Step {
        const char* token;
        int script_line;
    };
    const Step steps[] = {{"a", 0}, {"b", 2}, {"f\ng", 4}, {"h", 5}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.token);
        ASSERT_TRUE(NextToken(true));
        EXPECT_STREQ(token_text, s.token);
        EXPECT_EQ(script_line, s.script_line);
    }
    // The quoted line feed was not counted, so h is on line counter 6, not 7.
    MarkBrushStart();
    // MarkBrushStart only requests a mark; the text is written by the following NextToken. It adds
    // one to script_line, so 5 is shown as 6.
    ASSERT_TRUE(NextToken(true));
    EXPECT_STREQ(last_brush_text, "Line 6, file memory buffer");
    // At the end of the text no source is read, so a pending mark stays unwritten.
    MarkBrushStart();
    EXPECT_FALSE(NextToken(true));
    EXPECT_STREQ(last_brush_text, "Line 6, file memory buffer");
}

// False demands a token on the current line, which value satisfies. Reading next needs true again,
// because a line feed lies in between.
TEST_F(TokenizerTest, SameLineTokensReadWithoutCrossline) {
    const std::string text = "key value\nnext";
    ScriptFromMemory(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(NextToken(true));
    ASSERT_TRUE(NextToken(false));
    EXPECT_STREQ(token_text, "value");
    ASSERT_TRUE(NextToken(true));
    EXPECT_STREQ(token_text, "next");
}

// The answer comes from the characters ahead, without reading a token. Only a semicolon counts as
// the end of the line; the other comment marks count as something on it. A true answer is
// therefore no promise that NextToken(false) finds a token: after "a //b" that call ends the
// program.
TEST_F(TokenizerTest, TokenOnLineLooksOnlyAtTheRestOfTheLine) {
    struct Case {
        const char* text;  // the first token is read before asking
        bool on_line;
    };
    const Case cases[] = {
        {"a b\nc", true},      {"a\nb", false},       {"a   \n b", false}, {"a ; b", false},
        {"a // b", true},      {"a # b", true},       {"a /* b */", true}, {"a \t\r b", true},
        {"a", false},          {"a   ", false},       {"a\x90 b", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ResetTokenizer();
        // strlen is enough here because none of the cases contains a NUL byte.
        ScriptFromMemory(c.text, static_cast<int>(strlen(c.text)));
        ASSERT_TRUE(NextToken(true));
        EXPECT_EQ(TokenOnLine(), c.on_line);
    }
}

// MAX_TOKEN includes the terminator, so MAX_TOKEN - 1 characters are the longest token that fits.
// Plain and quoted tokens are both tried at that limit.
TEST_F(TokenizerTest, AcceptsATokenOf1023Characters) {
    const std::string plain(MAX_TOKEN - 1, 'p');
    const std::string text = plain + " \"" + std::string(MAX_TOKEN - 1, 'q') + "\"";
    ScriptFromMemory(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(NextToken(true));
    EXPECT_EQ(std::string(token_text), plain);
    ASSERT_TRUE(NextToken(true));
    EXPECT_EQ(strlen(token_text), static_cast<size_t>(MAX_TOKEN - 1));
}

TEST_F(TokenizerTest, MemoryScriptCarriesItsNameIntoTheBrushMark) {
    // The text that ResetTokenizer leaves in place until a first token has been read.
    EXPECT_STREQ(last_brush_text, "No brushes processed yet. Look near beginning of map");
    const std::string text = "\n\n{ a\n}\n{ b }";
    ScriptFromMemory(text.data(), static_cast<int>(text.size()), "fuzz.map");
    ASSERT_TRUE(NextToken(true));
    // The first token records where reading began, before the skipped lines.
    EXPECT_STREQ(last_brush_text, "Line 1, file fuzz.map");
    ASSERT_TRUE(NextToken(true));
    EXPECT_STREQ(last_brush_text, "Line 1, file fuzz.map");  // no new mark pending
    ASSERT_TRUE(NextToken(true));
    MarkBrushStart();
    ASSERT_TRUE(NextToken(true));
    EXPECT_STREQ(token_text, "{");
    EXPECT_STREQ(last_brush_text, "Line 4, file fuzz.map");
}

// Each include is read in place: the tokens of the inner file come before those that follow the
// include line. The printed lines show the same nesting, with one "entering" per file and one
// "returning to" for each included file that ends. The outermost file ends without a line.
TEST_F(TokenizerTest, IncludesNestAndReturn) {
    TempDir temp_dir;
    const std::string dir = temp_dir.path;
    const std::string main_path = WriteFile(dir + "/main.map", "a\n$include " + dir + "/inc1.txt\nb");
    WriteFile(dir + "/inc1.txt", "c\n$include " + dir + "/inc2.txt\ne\n");
    WriteFile(dir + "/inc2.txt", "d");
    // Opening a script prints a line, so the capture has to start before OpenScriptFile.
    testing::internal::CaptureStdout();
    OpenScriptFile(main_path.c_str());
    std::vector<std::string> tokens;
    while (NextToken(true))
        tokens.push_back(token_text);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "c", "d", "e", "b"}));
    EXPECT_EQ(printed, "entering " + main_path + "\nentering " + dir + "/inc1.txt\nentering " + dir +
                           "/inc2.txt\nreturning to " + dir + "/inc1.txt\nreturning to " + main_path + "\n");
    EXPECT_FALSE(NextToken(true));
}

// The end of an included file is not the end of the script. With no token in the file, NextToken
// has to go on to b in the outer text in the same call and must not return false.
TEST_F(TokenizerTest, IncludeOfAnEmptyFileContinuesWithTheNextToken) {
    TempDir temp_dir;
    const std::string dir = temp_dir.path;
    WriteFile(dir + "/empty.txt", "// nothing here\n");
    const std::string text = "a $include " + dir + "/empty.txt\nb";
    testing::internal::CaptureStdout();
    std::vector<std::string> tokens = TokensOf(text);
    // Ends the capture; the include messages are not of interest here and are dropped.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b"}));
}

TEST_F(TokenizerTest, IncludeNamesGoThroughQdir) {
    TempDir temp_dir;
    const std::string dir = temp_dir.path;
    WriteFile(dir + "/inc.txt", "inside");
    // The slash is part of the prefix, so "inc.txt" becomes a path inside the temporary directory.
    // The "entering" line below shows the completed name.
    CopyBounded(qdir, sizeof(qdir), (dir + "/").c_str());
    const std::string text = "$include inc.txt\nafter";
    testing::internal::CaptureStdout();
    std::vector<std::string> tokens = TokensOf(text);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tokens, (std::vector<std::string>{"inside", "after"}));
    // A memory source opened without a name is reported as "memory buffer".
    EXPECT_EQ(printed, "entering " + dir + "/inc.txt\nreturning to memory buffer\n");
}

// MAX_INCLUDES - 1 sources may be open at once. Since each file holds a token on both sides of its
// include, the result proves the way down and the way back.
TEST_F(TokenizerTest, SevenNestedSourcesOpen) {
    TempDir temp_dir;
    const std::string dir = temp_dir.path;
    const std::string first = WriteIncludeChain(dir, MAX_INCLUDES - 1);
    testing::internal::CaptureStdout();
    OpenScriptFile(first.c_str());
    std::vector<std::string> tokens;
    while (NextToken(true))
        tokens.push_back(token_text);
    testing::internal::GetCapturedStdout();
    std::vector<std::string> expected;
    // On the way down the files give before0 to before6.
    for (int i = 0; i < MAX_INCLUDES - 1; i++)
        expected.push_back("before" + std::to_string(i));
    // On the way back the innermost file finishes first, so the numbers fall from 6 to 0.
    for (int i = MAX_INCLUDES - 2; i >= 0; i--)
        expected.push_back("after" + std::to_string(i));
    EXPECT_EQ(tokens, expected);
}

// The closing brace is the last byte of the file, so the token ends with the text and not with a
// separator. The two further reads check that the end is stable after a file source has been
// closed.
TEST_F(TokenizerTest, FileSourceLastTokenWithoutLineFeed) {
    TempDir temp_dir;
    const std::string dir = temp_dir.path;
    const std::string path = WriteFile(dir + "/e1.map", "{\n}");
    testing::internal::CaptureStdout();
    OpenScriptFile(path.c_str());
    ASSERT_TRUE(NextToken(true));
    EXPECT_STREQ(last_brush_text, ("Line 1, file " + path).c_str());
    ASSERT_TRUE(NextToken(true));
    EXPECT_STREQ(token_text, "}");
    EXPECT_FALSE(NextToken(true));
    EXPECT_FALSE(NextToken(true));  // the freed text is never read again
    testing::internal::GetCapturedStdout();
}

// ---- Fatal paths --------------------------------------------------------------

using TokenizerDeathTest = TokenizerTest;

TEST_F(TokenizerDeathTest, SameLineTokenMissingStops) {
    struct Case {
        const char* text;  // the first token is read with crossline, the second without
        const char* message;
    };
    const Case cases[] = {
        {"a\nb", "Line 0 is incomplete\n\n"},
        {"x\ny\na\nb", "Line 2 is incomplete\n\n"},
        {"a ;b", "Line 0 is incomplete\n\n"},
        {"a #b", "Line 0 is incomplete\n\n"},
        {"a //b", "Line 0 is incomplete\n\n"},
        {"a /*b*/ c", "Line 0 is incomplete\n\n"},
        {"a", "Line 0 is incomplete\n\n"},
        {"a   ", "Line 0 is incomplete\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The statements run in a child process, so the exit does not end the test program. There,
        // stdout is sent to stderr because EXPECT_EXIT matches only stderr. The loop reads up to
        // the token a, and the final call then asks for one on the same line.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                ScriptFromMemory(c.text, static_cast<int>(strlen(c.text)));
                while (NextToken(true) && strcmp(token_text, "a") != 0) {
                }
                NextToken(false);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(TokenizerDeathTest, TokenOf1024CharactersStops) {
    const std::string plain = "x\n" + std::string(MAX_TOKEN, 'p');
    const std::string quoted = "\"" + std::string(MAX_TOKEN, 'q') + "\"";
    // Looping over pointers avoids copying the strings and lets the expected message be picked by
    // comparing addresses.
    for (const std::string* text : {&plain, &quoted}) {
        EXPECT_EXIT(
            {
                dup2(2, 1);
                ScriptFromMemory(text->data(), static_cast<int>(text->size()));
                while (NextToken(true)) {
                }
            },
            testing::ExitedWithCode(1), text == &plain ? "Token too large on line 1\n\n" : "Token too large on line 0\n\n");
    }
}

// One source more than SevenNestedSourcesOpen uses. The failure comes when the last file of the
// chain is to be opened, not at the start.
TEST_F(TokenizerDeathTest, EighthSourceStops) {
    TempDir temp_dir;
    const std::string dir = temp_dir.path;
    const std::string first = WriteIncludeChain(dir, MAX_INCLUDES);
    // The $ in the pattern ties the message to the end of the output, so nothing may be printed
    // after it.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            OpenScriptFile(first.c_str());
            while (NextToken(true)) {
            }
        },
        testing::ExitedWithCode(1), "\nscript file exceeded MAX_INCLUDES\n$");
    // A memory text at the bottom counts like a file.
    const std::string text = "$include " + first;
    // The memory text takes the first place, so the limit is reached one file earlier in the chain
    // than above.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            ScriptFromMemory(text.data(), static_cast<int>(text.size()));
            while (NextToken(true)) {
            }
        },
        testing::ExitedWithCode(1), "\nscript file exceeded MAX_INCLUDES\n$");
}

TEST_F(TokenizerDeathTest, IncludeNeedsAnOpenableFileOnTheSameLine) {
    // The file name must follow on the same line as "$include". Here it is on the next line, so
    // the program stops with the message for an incomplete line and does not try to open file.txt.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            const char text[] = "$include\nfile.txt";
            ScriptFromMemory(text, static_cast<int>(strlen(text)));
            NextToken(true);
        },
        testing::ExitedWithCode(1), "Line 0 is incomplete\n");
    // The first token is read normally, and the error comes only when the include on the second
    // line is reached.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            const char text[] = "a\n$include /nonexistent_dir_tok/inc.txt\n";
            ScriptFromMemory(text, static_cast<int>(strlen(text)));
            while (NextToken(true)) {
            }
        },
        testing::ExitedWithCode(1), "Error opening /nonexistent_dir_tok/inc.txt: No such file or directory\n");
    // A main script that cannot be opened is as fatal as an include. The pattern stops after the
    // colon and leaves the system's reason open.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            OpenScriptFile("/nonexistent_dir_tok/e1.map");
        },
        testing::ExitedWithCode(1), "Error opening /nonexistent_dir_tok/e1.map: ");
}
