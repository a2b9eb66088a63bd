// Entity store: parsing the level's entity text, lookups, changes and writing back.
#include "common/entities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/tokenizer.h"

namespace {

class EntitiesTest : public testing::Test {
protected:
    // The tokenizer state, entity count and entity limit are globals shared by the whole test
    // program. Each test starts from them reset; old records may remain in the array, since
    // AllocEntity clears a slot when it hands it out.
    void SetUp() override {
        ResetTokenizer();
        num_entities = 0;
        MAX_MAP_ENTITIES = ENTITY_CAPACITY;
    }
};

using EntitiesDeathTest = EntitiesTest;

// The stored size counts the terminating NUL, so the text itself must be at least one character
// shorter than the buffer.
void SetEntityText(const std::string& text) {
    ASSERT_LT(text.size(), static_cast<size_t>(MAX_MAP_ENTSTRING));
    memcpy(level_entity_text, text.c_str(), text.size() + 1);
    level_entity_text_size = static_cast<int>(text.size()) + 1;
}

void ParseText(const std::string& text) {
    SetEntityText(text);
    ParseAllEntities();
}

// Lines come out in list order, which lets the tests check where a pair sits and not merely that
// it exists.
std::vector<std::string> PairLines(const Entity& ent) {
    std::vector<std::string> lines;
    for (const EntityPair* p = ent.pairs; p; p = p->next)
        lines.push_back(std::string(p->key) + "=" + p->value);
    return lines;
}

std::string Repeat(char c, int count) {
    return std::string(count, c);
}

}  // namespace

TEST_F(EntitiesTest, ParsesTheLevelTextIntoEntities) {
    ParseText(
        "{\n\"classname\" \"worldspawn\"\n\"message\" \"The Keep  \"\n}\n"
        "{\n\"classname\" \"light\"\n\"origin\" \"8 16\"\n\"light\" \"300\"\n}\n");
    ASSERT_EQ(num_entities, 2);
    EXPECT_STREQ(ValueOfKey(&entities[0], "classname"), "worldspawn");
    EXPECT_STREQ(ValueOfKey(&entities[0], "message"), "The Keep");  // trailing spaces go
    EXPECT_STREQ(ValueOfKey(&entities[1], "classname"), "light");
    // The list holds the pairs in the reverse of their order in the text.
    EXPECT_EQ(PairLines(entities[1]), (std::vector<std::string>{"light=300", "origin=8 16", "classname=light"}));
}

TEST_F(EntitiesTest, LookupsOfMissingKeysReadAsEmptyZeroAndOrigin) {
    ParseText("{ \"origin\" \"8 16\" \"light\" \"250.5\" \"_color\" \"1 x 3\" \"name\" \"abc\" }");
    const Entity* ent = &entities[0];
    EXPECT_STREQ(ValueOfKey(ent, "target"), "");
    // Numbers are read from the value's text on request: "250.5" gives 250.5, while a missing key
    // and the text "abc" both give 0.
    EXPECT_FLOAT_EQ(FloatOfKey(ent, "light"), 250.5f);
    EXPECT_FLOAT_EQ(FloatOfKey(ent, "target"), 0.0f);
    EXPECT_FLOAT_EQ(FloatOfKey(ent, "name"), 0.0f);
    struct Case {
        const char* key;
        Vector expected;
    };
    const Case cases[] = {
        {"origin", {8, 16, 0}},
        {"target", {0, 0, 0}},
        {"_color", {1, 0, 0}},  // reading stops at the first non-number
        {"light", {250.5f, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The nines would show any component left unwritten. For "8 16" the third one must become
        // 0, not stay 9.
        Vector v = {9, 9, 9};
        VectorOfKey(ent, c.key, v);
        EXPECT_EQ(v.x, c.expected.x);
        EXPECT_EQ(v.y, c.expected.y);
        EXPECT_EQ(v.z, c.expected.z);
    }
}

TEST_F(EntitiesTest, LaterDuplicateKeyWinsAndBothAreWritten) {
    ParseText("{\n\"style\" \"1\"\n\"style\" \"2\"\n}\n");
    // Each parsed pair goes to the front of the list and a lookup takes the first match, so the
    // later "2" hides the "1". Writing follows the list too, which puts "2" first in the text.
    EXPECT_STREQ(ValueOfKey(&entities[0], "style"), "2");
    EntitiesToText();
    EXPECT_STREQ(level_entity_text, "{\n\"style\" \"2\"\n\"style\" \"1\"\n}\n");
}

TEST_F(EntitiesTest, KeysAreCaseSensitive) {
    ParseText("{ \"Light\" \"1\" \"light\" \"2\" }");
    EXPECT_STREQ(ValueOfKey(&entities[0], "Light"), "1");
    EXPECT_STREQ(ValueOfKey(&entities[0], "light"), "2");
    EXPECT_STREQ(ValueOfKey(&entities[0], "LIGHT"), "");
}

TEST_F(EntitiesTest, EmptyEntityTakesARecordButIsNotWritten) {
    ParseText("{ \"classname\" \"worldspawn\" }\n{\n}\n{ \"classname\" \"info_null\" }");
    // The empty entity keeps its slot in memory but is left out of the text. "info_null" is
    // therefore index 2 here and would be index 1 after the text is parsed again, so indexes must
    // not be carried across a write and reload.
    ASSERT_EQ(num_entities, 3);
    EXPECT_EQ(entities[1].pairs, nullptr);
    EntitiesToText();
    const std::string expected = "{\n\"classname\" \"worldspawn\"\n}\n{\n\"classname\" \"info_null\"\n}\n";
    EXPECT_EQ(std::string(level_entity_text), expected);
    EXPECT_EQ(level_entity_text_size, static_cast<int>(expected.size()) + 1);
}

TEST_F(EntitiesTest, EmptyTextGivesNoEntities) {
    // A stale count shows that parsing starts again from zero instead of adding to what was there.
    num_entities = 5;
    ParseText("");
    EXPECT_EQ(num_entities, 0);
    EntitiesToText();
    EXPECT_STREQ(level_entity_text, "");
    EXPECT_EQ(level_entity_text_size, 1);
}

TEST_F(EntitiesTest, KeyAndValueLengthLimitsAreAccepted) {
    // These are the longest lengths that pass, two below the constants. One character more stops
    // the run, as the bad-text cases show.
    const std::string key = Repeat('k', MAX_KEY - 2);      // 30
    const std::string value = Repeat('v', MAX_VALUE - 2);  // 1022
    ParseText("{ \"" + key + "\" \"" + value + "\" }");
    EXPECT_EQ(std::string(ValueOfKey(&entities[0], key.c_str())), value);
}

TEST_F(EntitiesTest, SetPairValueReplacesOrAddsAtTheFront) {
    ParseText("{ \"classname\" \"func_door\" \"style\" \"0\" }");
    Entity* ent = &entities[0];
    SetPairValue(ent, "style", "32");
    SetPairValue(ent, "model", "*1");
    // Replacing a value leaves the pair where it was, while a new key goes to the front. Parsing
    // left "style" ahead of "classname", so "model" now leads.
    EXPECT_EQ(PairLines(*ent), (std::vector<std::string>{"model=*1", "style=32", "classname=func_door"}));
    DropFirstPair(ent);
    EXPECT_EQ(PairLines(*ent), (std::vector<std::string>{"style=32", "classname=func_door"}));
    DropFirstPair(ent);
    DropFirstPair(ent);
    DropFirstPair(ent);  // an empty list stays empty
    EXPECT_EQ(ent->pairs, nullptr);
}

TEST_F(EntitiesTest, EntitiesToTextTrimsAndRoundTrips) {
    Entity* world = AllocEntity();
    SetPairValue(world, "classname", "worldspawn");
    Entity* light = AllocEntity();
    SetPairValue(light, "origin", "0 0 64");
    SetPairValue(light, "_color", "1 0.5 0   ");  // trimmed on writing
    EXPECT_EQ(light->origin.x, 0.0f);
    EntitiesToText();
    const std::string expected =
        "{\n\"classname\" \"worldspawn\"\n}\n{\n\"_color\" \"1 0.5 0\"\n\"origin\" \"0 0 64\"\n}\n";
    EXPECT_EQ(std::string(level_entity_text), expected);
    EXPECT_EQ(level_entity_text_size, static_cast<int>(expected.size()) + 1);
    // Reads back the text just written. As each pair is put at the front, the list order turns
    // round: "_color" was first in the text and is now second.
    ParseAllEntities();
    ASSERT_EQ(num_entities, 2);
    EXPECT_STREQ(ValueOfKey(&entities[1], "_color"), "1 0.5 0");
    EXPECT_EQ(PairLines(entities[1]), (std::vector<std::string>{"origin=0 0 64", "_color=1 0.5 0"}));
}

TEST_F(EntitiesTest, AllocEntityZeroesTheRecord) {
    // Old values are planted in the first slot to prove that AllocEntity clears it before use.
    entities[0].num_brushes = 7;
    entities[0].areaportal_number = 3;
    Entity* ent = AllocEntity();
    EXPECT_EQ(ent, &entities[0]);
    EXPECT_EQ(ent->num_brushes, 0);
    EXPECT_EQ(ent->areaportal_number, 0);
    EXPECT_EQ(num_entities, 1);
}

// Builds one entity whose text is exactly `length` characters long (at least 16).
void FillEntityText(int length) {
    num_entities = 0;
    Entity* ent = AllocEntity();
    // Each line "\"kNNNNN\" \"value\"\n" is the value's length + 12 characters; the
    // braces' lines take 4.
    int left = length - 4;
    int index = 0;
    char key[16];
    while (left > 0) {
        // A line of 1012 characters carries a value of 1000, which stays within the longest
        // accepted value of 1022.
        int line = left > 1012 ? 1012 : left;
        // A remainder of 1 to 11 characters could not hold a line of its own. With 1017 left, a
        // full line would leave 5; this one is cut to 1005, and the last line gets exactly 12.
        if (left - line > 0 && left - line < 12)
            line = left - 12;  // leave a whole line, with an empty value, for the end
        // Numbered keys keep every pair distinct; a repeated key would replace a value and make
        // the text shorter than asked for.
        snprintf(key, sizeof(key), "k%05d", index++);
        SetPairValue(ent, key, Repeat('v', line - 12).c_str());
        left -= line;
    }
}

TEST_F(EntitiesTest, EntityTextFillsTheWholeBuffer) {
    // One character below the buffer size leaves just enough room for the NUL, so this is the
    // largest text that can be written.
    FillEntityText(MAX_MAP_ENTSTRING - 1);
    EntitiesToText();
    EXPECT_EQ(level_entity_text_size, MAX_MAP_ENTSTRING);
    EXPECT_EQ(strlen(level_entity_text), static_cast<size_t>(MAX_MAP_ENTSTRING - 1));
    // The last three bytes are the closing brace, its newline and the NUL, which shows that the
    // end was not cut off.
    EXPECT_EQ(std::string(level_entity_text + MAX_MAP_ENTSTRING - 3), "}\n");
}

// ---- Fatal paths --------------------------------------------------------------

TEST_F(EntitiesDeathTest, EntityTextBeyondTheBufferStops) {
    FillEntityText(MAX_MAP_ENTSTRING);  // with its NUL one byte too many
    EXPECT_EXIT(
        {
            dup2(2, 1);
            EntitiesToText();
        },
        testing::ExitedWithCode(1), "\nEntity text too long\n$");
}

TEST_F(EntitiesDeathTest, BadEntityTextStops) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"no opening brace", "\"classname\" \"light\" }", "\nParseEntity: \\{ not found\n$"},
        {"second entity without brace", "{ }\nx", "\nParseEntity: \\{ not found\n$"},
        {"no closing brace", "{ \"classname\" \"light\"\n", "\nParseEntity: EOF without closing brace\n$"},
        {"value on the next line", "{\n\"classname\"\n\"light\"\n}", "\nLine 1 is incomplete\n\n$"},
        {"value missing at the end", "{ \"classname\"", "\nLine 0 is incomplete\n\n$"},
        {"key of 31 characters", "{ \"" + Repeat('k', MAX_KEY - 1) + "\" \"v\" }", "\nParseEpar: token too long\n$"},
        {"value of 1023 characters", "{ \"k\" \"" + Repeat('v', MAX_VALUE - 1) + "\" }",
         "\nParseEpar: token too long\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                ParseText(c.text);
            },
            testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(EntitiesDeathTest, OneEntityBeyondTheLimitStops) {
    for (int limit : {ENTITY_CAPACITY, 2048}) {
        SCOPED_TRACE(limit);
        std::string fits;
        for (int i = 0; i < limit; i++)
            fits += "{ }\n";
        // The limit is a variable that can be changed at run time, so it is set before parsing and
        // the loop runs with two different values.
        MAX_MAP_ENTITIES = limit;
        ParseText(fits);
        EXPECT_EQ(num_entities, limit);
        // The child parses from the start again with one more entity. The parent's count and text
        // stay at the full, accepted state.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                ParseText(fits + "{ }\n");
            },
            testing::ExitedWithCode(1), "\nnum_entities == MAX_MAP_ENTITIES\n$");
    }
    // A limit above the array's room still stops at the room.
    MAX_MAP_ENTITIES = ENTITY_CAPACITY + 10;
    // Sets the count directly to the array's room. The raised limit would still allow ten more, so
    // only a check against the room itself can stop this call.
    num_entities = ENTITY_CAPACITY;
    EXPECT_EXIT(
        {
            dup2(2, 1);
            AllocEntity();
        },
        testing::ExitedWithCode(1), "\nnum_entities == MAX_MAP_ENTITIES\n$");
}
