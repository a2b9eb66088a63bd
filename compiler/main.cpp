/*
 * Passes the command line to HewmapMain and exits with its result.
 */
#include "compiler/driver.h"

int main(int argc, char** argv) { return HewmapMain(argc, argv); }
