// Map and configuration text through the tokenizer, from memory.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/tokenizer.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InstallFatalHook();
    ResetTokenizer();
    std::vector<char> text(data, data + size);
    // The terminating NUL is extra: the length handed on stays size, without it.
    text.push_back(0);
    try {
        ScriptFromMemory(text.data(), (int)size, "fuzz.map");
        bool crossline = true;
        // A line break may be crossed only once TokenOnLine reports nothing left on the line. The
        // cap of 100000 tokens bounds one input's run.
        for (int i = 0; i < 100000 && NextToken(crossline); i++)
            crossline = !TokenOnLine();
    } catch (const FatalStop&) {
    }
    ResetTokenizer();
    return 0;
}
