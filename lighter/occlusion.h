// lighter/occlusion.h
#pragma once
// Ambient occlusion: each sample point is darkened by the share of a
// cosine-weighted hemisphere of short rays that meet solid within a set depth.
// It scales direct light and ambient, never bounced light, which already
// carries the geometry. Off unless -occlusion or worldspawn "_occlusion" 1.
#include <cstdint>

#include "common/entities.h"
#include "common/mathlib.h"

// Rays of one point are tested together from fixed scratch of this size.
constexpr int MAX_OCCLUSION_RAYS = 256;
// Worldspawn defaults: a corner's own walls darken it, a room's far walls not.
constexpr float DEFAULT_OCCLUSION_DEPTH = 128;
constexpr float DEFAULT_OCCLUSION_GAIN = 1;

extern bool occlusion_world;    // worldspawn "_occlusion" 1
extern float occlusion_depth;   // worldspawn "_occlusion_depth": ray length in units
extern float occlusion_gain;    // worldspawn "_occlusion_gain", never negative

// Back to the defaults, then worldspawn's keys; "entity" names the entity in
// errors.
void ReadOcclusionKeys(const Entity* world, int entity);
void ResetOcclusionKeys();

// True when occlusion is asked for and can darken anything: a depth or gain of
// 0 leaves every luxel as it is.
bool OcclusionActive();

// Lays out the ray pattern of -occlusionrays; on the main thread, before the
// sampling jobs.
void PrepareOcclusion();

// The factor, 0 to 1, that the direct light and ambient of a point take: 1
// minus the gain times the share of blocked rays. seed turns the fixed ray
// pattern about the normal, so neighbouring samples do not band. Allocates
// nothing; the rays go through the batched line test.
float OcclusionAt(const Vector& point, const Vector& normal, uint32_t seed);

// A seed from a face, its sample and the sampling pass.
uint32_t OcclusionSeed(int face, int sample, int pass);
