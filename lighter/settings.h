// lighter/settings.h
#pragma once
// The lighter's process-wide settings, named after their options. They are set
// while the options are read and adjusted once afterwards; -bounce alone may
// drop to 0 when the level has no visibility. verbose, logging and gamedir live
// in common/core.h, moddir in common/pak.h, the thread count in common/threads.h.

extern int bounce;              // -bounce: passes; 0 turns transfers off
extern float chop;              // -chop: ordinary faces, at most 256
extern float choplight;         // -choplight: light-emitting faces
extern float chopsky;           // -chopsky
extern float chopwarp;          // -chopwarp
extern float chopcurve;         // -chopcurve: faces with smoothed normals
extern float scale;             // -scale: overall brightness
extern float direct_scale;      // -direct: surface lights
extern float entity_scale;      // -entity: entity lights
extern float maxlight;          // -maxlight / -maxlighta, at most 255
extern float AmbientLevel[3];   // -ambient / -minlight and their "a" forms
extern float radmin;            // -radmin: smallest form factor kept
extern bool minlimit;           // off with -nominlimit
extern bool bmodlight;          // off with -nobmodlight
extern bool stopbleed;          // off with -nostopbleed
extern bool splotchfix;         // off with -nosplotchfix
extern bool nocurve;
extern bool onlybounce;
extern bool extra;              // -extra: five sampling passes
extern int nocolor;             // 0, 1 RGB weighted (-nocolor), 2 unweighted (-nocoloru)
extern bool nopvs;
extern bool dump;
extern bool glview;
extern int sunsamples;          // -sunsamples: directions over a soft sun's disc
extern bool occlusion;          // -occlusion; worldspawn "_occlusion" 1 also turns it on
extern int occlusionrays;       // -occlusionrays: hemisphere rays per point
extern int samples;             // -samples: N x N points per sample, 1 to 8
extern char input_prefix[32];   // -tmpin
extern char output_prefix[32];  // -tmpout
extern char level_path[1024];
