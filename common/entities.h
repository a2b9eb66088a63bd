// common/entities.h
#pragma once
#include "common/mathlib.h"

// Everything in a level that is not brush geometry: ordered key/value lists, read
// with the tokenizer and written back as the level's entity text.

// Room in the array; MAX_MAP_ENTITIES (a compiler setting) may only lower the limit.
constexpr int ENTITY_CAPACITY = 8192;
constexpr int MAX_KEY = 32;     // a key read from text has at most 30 characters
constexpr int MAX_VALUE = 1024; // a value read from text has at most 1022 characters

extern int MAX_MAP_ENTITIES;  // 8192; 2048 with the compiler's -oldentlimit

// Key and value are malloc'd texts owned by the pair; the record is allocated with new.
struct EntityPair {
    EntityPair* next;
    char* key;
    char* value;
};

struct Entity {
    Vector origin;          // compiler: from the "origin" key once the entity is read
    int first_brush;        // compiler: index of the entity's first map brush
    int num_brushes;        // compiler: map brushes belonging to the entity
    EntityPair* pairs;      // newest first: a later duplicate key in the text wins lookups
    int areaportal_number;  // compiler: 1-based number of a func_areaportal, else 0
    int touched_areas[2];   // compiler: the two areas an area portal joins
};

extern Entity entities[ENTITY_CAPACITY];
extern int num_entities;

// Takes the next entity record, zeroed (pairs left from an earlier use are freed);
// "num_entities == MAX_MAP_ENTITIES" when full.
Entity* AllocEntity();

// Cuts every trailing character at or below space (as a signed byte).
void TrimTrailingSpace(char* text);
// A pair whose key is the token just read and whose value is the next token on the
// same line; both copied and trimmed. The caller links it into its entity.
EntityPair* ParseEpar();
// Parses the level's entity text into the entity list (lighter).
void ParseAllEntities();

// The value of the first pair with the key (case-sensitive), or "" when there is none.
const char* ValueOfKey(const Entity* ent, const char* key);
float FloatOfKey(const Entity* ent, const char* key);
// Up to three numbers of the value; components that cannot be read stay 0.
void VectorOfKey(const Entity* ent, const char* key, Vector& out);
// Replaces the value of an existing key, or puts a new pair at the front.
void SetPairValue(Entity* ent, const char* key, const char* value);
void DropFirstPair(Entity* ent);
// Rebuilds the level's entity text from the entity list (compiler).
void EntitiesToText();
