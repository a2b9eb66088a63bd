/*
 * Gives the extern settings their storage and the defaults that hold until an option overwrites
 * them.
 */
#include "compiler/settings.h"

float subdivide_size = 1024;
float sublight_size = 1024;
float microvolume = 0.02f;
float badnormal = 0;
bool badnormal_check = false;
bool origfix = true;
bool glview = false;
bool verboseentities = false;
bool verbosebrushes = false;
bool noweld = false, noshare = false, notjunc = false, nomerge = false, nosubdiv = false;
bool nowater = false, nodetail = false, fulldetail = false;
bool nocsg = false, noopt = false, noprune = false, leaktest = false, onlyents = false;
bool nofill = false;
int block_xl = -8, block_yl = -8, block_xh = 7, block_yh = 7;
int block_size = 4096;
int max_bound = 16384;
int min_bound = -16384;
// Room for 31 characters plus the terminator; WriteGlviewFile puts it straight before the source
// name, adding no separator.
char output_prefix[32] = "";
