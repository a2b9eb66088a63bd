// tests/support/levelcheck.h
#pragma once
// Consistency check of the level tables in memory (as loaded or as just
// emitted): every index in range, faces flat and convex, planes paired,
// leaf face lists touching their leaves, edges used at most twice.
#include <string>
#include <vector>

// One line per problem found; empty when the level is consistent.
std::vector<std::string> CheckLevelTables();
