/*
 * Gives each of the lighter's settings its default, which holds until an option replaces it;
 * nothing here checks ranges, so code that reads options must do so before the values are used.
 */
#include "lighter/settings.h"

int bounce = 8;
float chop = 64;
float choplight = 0;  // 0 means "as -chop", settled after the options
float chopsky = 0;
float chopwarp = 0;
float chopcurve = 0;
float scale = 1.0f;
float direct_scale = 0.4f;
float entity_scale = 1.0f;
float maxlight = 196;
float AmbientLevel[3] = {0, 0, 0};
float radmin = 0;
bool minlimit = true;
bool bmodlight = true;
bool stopbleed = true;
bool splotchfix = true;
bool nocurve = false;
bool onlybounce = false;
bool extra = false;
int nocolor = 0;
bool nopvs = false;
bool dump = false;
bool glview = false;
char input_prefix[32] = "";
char output_prefix[32] = "";
char level_path[1024] = "";
