/*
 * Passes the command line to GlowbakeMain, whose result becomes the exit status.
 */
#include "lighter/driver.h"

int main(int argc, char** argv) { return GlowbakeMain(argc, argv); }
