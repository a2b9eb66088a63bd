// common/entities.cpp
#include "common/entities.h"

#include <cstdio>
#include <cstdlib>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/tokenizer.h"

int MAX_MAP_ENTITIES = ENTITY_CAPACITY;
Entity entities[ENTITY_CAPACITY];
int num_entities = 0;

namespace {

// Big enough for a key and a value of 1023 characters each with quotes, space and
// line feed, so a written line is never cut and the text stays parseable.
constexpr int ENTITY_LINE_SIZE = 2 * MAX_VALUE + 8;

// The lighter's reading of one entity from the level's entity text; the compiler
// reads entities from the map with its own form, so this one stays file-local.
bool ParseEntity() {
    if (!NextToken(true))
        return false;
    if (strcmp(token_text, "{") != 0)
        FatalError("ParseEntity: { not found");
    Entity* ent = AllocEntity();
    for (;;) {
        if (!NextToken(true))
            FatalError("ParseEntity: EOF without closing brace");
        if (strcmp(token_text, "}") == 0)
            return true;
        EntityPair* pair = ParseEpar();
        pair->next = ent->pairs;
        ent->pairs = pair;
    }
}

// Appends one piece of the entity text, stopping the run rather than cutting it.
void AppendEntityText(int& used, const char* piece) {
    int length = static_cast<int>(strlen(piece));
    // The terminating NUL is part of the stored text, so it must fit as well.
    if (used + length + 1 > MAX_MAP_ENTSTRING)
        FatalError("Entity text too long");
    memcpy(level_entity_text + used, piece, length + 1);
    used += length;
}

}  // namespace

Entity* AllocEntity() {
    if (num_entities >= MAX_MAP_ENTITIES || num_entities >= ENTITY_CAPACITY)
        FatalError("num_entities == MAX_MAP_ENTITIES");
    Entity* ent = &entities[num_entities++];
    // A record reused after num_entities was reset still owns its old pairs.
    while (ent->pairs)
        DropFirstPair(ent);
    *ent = {};
    return ent;
}

void TrimTrailingSpace(char* text) {
    char* c = text + strlen(text);
    while (c > text && static_cast<signed char>(c[-1]) <= 32)
        *--c = 0;
}

EntityPair* ParseEpar() {
    if (strlen(token_text) >= MAX_KEY - 1)
        FatalError("ParseEpar: token too long");
    char key[MAX_KEY];
    CopyBounded(key, sizeof(key), token_text);
    NextToken(false);
    if (strlen(token_text) >= MAX_VALUE - 1)
        FatalError("ParseEpar: token too long");
    EntityPair* pair = new EntityPair{};
    pair->key = DuplicateString(key);
    pair->value = DuplicateString(token_text);
    TrimTrailingSpace(pair->key);
    TrimTrailingSpace(pair->value);
    return pair;
}

void ParseAllEntities() {
    num_entities = 0;
    ScriptFromMemory(level_entity_text, level_entity_text_size);
    while (ParseEntity()) {
    }
}

const char* ValueOfKey(const Entity* ent, const char* key) {
    for (const EntityPair* pair = ent->pairs; pair; pair = pair->next) {
        if (strcmp(pair->key, key) == 0)
            return pair->value;
    }
    return "";
}

float FloatOfKey(const Entity* ent, const char* key) {
    return static_cast<float>(atof(ValueOfKey(ent, key)));
}

void VectorOfKey(const Entity* ent, const char* key, Vector& out) {
    double v[3] = {0, 0, 0};
    // Components the text does not supply keep their 0.
    sscanf(ValueOfKey(ent, key), "%lf %lf %lf", &v[0], &v[1], &v[2]);
    out.x = static_cast<float>(v[0]);
    out.y = static_cast<float>(v[1]);
    out.z = static_cast<float>(v[2]);
}

void SetPairValue(Entity* ent, const char* key, const char* value) {
    for (EntityPair* pair = ent->pairs; pair; pair = pair->next) {
        if (strcmp(pair->key, key) == 0) {
            char* copy = DuplicateString(value);
            free(pair->value);
            pair->value = copy;
            return;
        }
    }
    EntityPair* pair = new EntityPair{};
    pair->key = DuplicateString(key);
    pair->value = DuplicateString(value);
    pair->next = ent->pairs;
    ent->pairs = pair;
}

void DropFirstPair(Entity* ent) {
    EntityPair* pair = ent->pairs;
    if (!pair)
        return;
    ent->pairs = pair->next;
    free(pair->key);
    free(pair->value);
    delete pair;
}

void EntitiesToText() {
    int used = 0;
    level_entity_text[0] = 0;
    char key[MAX_VALUE];
    char value[MAX_VALUE];
    char line[ENTITY_LINE_SIZE];
    for (int i = 0; i < num_entities; i++) {
        const Entity& ent = entities[i];
        if (!ent.pairs)
            continue;
        AppendEntityText(used, "{\n");
        for (const EntityPair* pair = ent.pairs; pair; pair = pair->next) {
            CopyBounded(key, sizeof(key), pair->key);
            CopyBounded(value, sizeof(value), pair->value);
            TrimTrailingSpace(key);
            TrimTrailingSpace(value);
            FormatBounded(line, sizeof(line), "\"%s\" \"%s\"\n", key, value);
            AppendEntityText(used, line);
        }
        AppendEntityText(used, "}\n");
    }
    level_entity_text_size = used + 1;
}
