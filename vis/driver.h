// vis/driver.h
#pragma once
// The top of hewvis: options, banner, reading the level and its portal file,
// the two visibility steps, the rows and the lump, and the save.

extern bool fast;  // -fast: base visibility only

// The whole run of hewvis; returns the exit status.
int HewvisMain(int argc, char** argv);
