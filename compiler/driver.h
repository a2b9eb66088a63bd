// compiler/driver.h
#pragma once
// The top of hewmap: the argument queue, the options and configuration files,
// the game directory and output names, and the two modes (compile, -onlyents).

// Output names are source_name followed by an extension (".bsp", ".prt", ".lin").
extern char source_name[1024];
extern char map_path[1024];

// Argument queue: configuration file lines are inserted behind the argument
// that named the file.
void PushArgument(const char* text);
void PushArguments(int count, char** texts);
const char* NextArgument();
void ReadConfigFile(const char* name, bool complain);

// Most configuration files one run reads; a file that includes itself
// would otherwise insert its lines without end.
constexpr int MAX_CONFIG_FILES = 64;

// The whole run of hewmap; returns the exit status.
int HewmapMain(int argc, char** argv);
