// compiler/settings.h
#pragma once
// The compiler's process-wide settings, named after their options. They are set
// while the options are read, before any work starts, and only read afterwards.
// verbose, qdir and gamedir live in common/core.h, moddir in common/pak.h,
// MAX_MAP_ENTITIES in common/entities.h, variant_format in common/bspfile.h and
// the thread count in common/threads.h.

extern float subdivide_size;    // -chop, 240..1024
extern float sublight_size;     // -choplight, 32..1024
extern float microvolume;       // -micro
extern float badnormal;         // -badnormal
extern bool badnormal_check;
extern bool origfix;            // on unless -noorigfix
extern bool glview;
extern bool verboseentities;
extern bool verbosebrushes;
extern bool noweld, noshare, notjunc, nomerge, nosubdiv;
extern bool nowater, nodetail, fulldetail;
extern bool nocsg, noopt, noprune, leaktest, onlyents;
extern bool nofill;             // read by nothing
extern int block_xl, block_yl, block_xh, block_yh;
extern int block_size;
extern int max_bound;
extern int min_bound;
extern char output_prefix[32];  // -tmpout
