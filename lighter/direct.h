// lighter/direct.h
#pragma once
// The light that arrives directly at one sample point from every light in a
// cluster the point can see, plus sunlight, diffuse skylight and sky ambient
// found through the sky lights. Called by the face sampling jobs for every
// sample and pass, on the worker threads.
#include "common/mathlib.h"

// The accumulator of a style: one RGB triple per sample, size bytes, made
// zeroed with calloc the first time it is asked for (styletable[style] is
// nullptr until then). The owner frees it with free().
Vector* StyleAccumulator(Vector** styletable, int style, int size);

// Adds weight x the light at point (with its unit normal) to the triple at
// index of each lit style's accumulator in styletable (MAX_LIGHTSTYLES
// entries, made on first use with size bytes), and the part that bounces to
// sums[index]. A point in a leaf without a cluster gets nothing. Reads only
// lights, suns, settings and the level; writes only the caller's arrays, so
// any number of jobs may call it at once. Allocates only when a style first
// receives light.
void GatherDirectLight(const Vector& point, const Vector& normal, Vector** styletable, Vector* sums, int index,
                       int size, float weight);
// The same with the point's occlusion factor (0 to 1): the accumulators take
// each light times it, but for lights exempt from occlusion; the bounced sums
// take the light whole, since the bounces carry the geometry themselves.
void GatherDirectLight(const Vector& point, const Vector& normal, Vector** styletable, Vector* sums, int index,
                       int size, float weight, float occlusion);
