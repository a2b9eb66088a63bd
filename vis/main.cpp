/*
 * Passes the command line straight through; HewvisMain's status becomes the exit code.
 */
#include "vis/driver.h"

int main(int argc, char** argv) { return HewvisMain(argc, argv); }
