// lighter/driver.h
#pragma once
// The top of glowbake: options and their announcements, the game directory,
// loading and saving the level, and the order of the lighting run.

// The whole run of glowbake; returns the exit status.
int GlowbakeMain(int argc, char** argv);

// Settles the dependent settings once the options are read: maxlight at most
// 255, -chop at most 256, the other chop sizes defaulting from -chop.
void AdjustSettings();

void LightWorld();
void WritePatchView();
