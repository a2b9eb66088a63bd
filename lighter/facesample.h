// lighter/facesample.h
#pragma once
// Face sampling: a grid of sample points over every lit face, one point every
// 16 texture units (the lightmap resolution), with the direct light of each
// light style at each point. The composition turns the result into lightmap
// bytes; on the way the patches of the face collect the light that bounces.
#include "common/bspfile.h"
#include "common/mathlib.h"

constexpr int LIGHTMAP_STEP = 16;         // texture units between two samples
constexpr int MAX_SURFACE_STEPS = 4096;   // texsize[0] x texsize[1]: "Surface to large to map"
constexpr int MAX_FACE_SAMPLES = 16384;   // points of one grid, also checked against numsurfpt
constexpr int MAX_SAMPLE_PASSES = 5;      // -extra
constexpr int MAX_SUPERSAMPLES = 8;       // -samples: points per luxel side
constexpr int MAX_SAMPLE_STYLES = 32;     // styles a face keeps; the rest are dropped
constexpr int SAMPLE_STYLE_NUMBERS = 256; // style numbers 0..255

// The working record of one face for one sampling pass.
struct FaceSampleGrid {
    int facenum;
    const LevelFace* face;
    Vector facenormal;  // flipped (with facedist) when the face's side flag is set
    float facedist;
    Vector modelorg;    // offset of the face's brush model, zero for world faces
    Vector worldtotex[2];  // texture s and t axes
    Vector textoworld[2];  // world displacement per unit of s and of t, in the face plane
    Vector texorg;      // world position of texture (0, 0), 1 unit in front, plus modelorg
    float exactmins[2], exactmaxs[2];
    int texmins[2], texsize[2];  // in steps of LIGHTMAP_STEP
    int numsurfpt;      // (texsize[0] + 1) x (texsize[1] + 1)
    Vector surfpt[MAX_FACE_SAMPLES];  // row by row, t outer, s inner
};

// The sampled light of one face. The arrays live in storage owned by this
// module until ReleaseFaceSamples.
struct FaceSamples {
    int numsamples;  // points of pass 0; 0 for faces that are not sampled
    Vector* origins; // sample positions of pass 0
    int numstyles;   // at most MAX_SAMPLE_STYLES
    int stylenums[MAX_SAMPLE_STYLES];  // increasing
    Vector* samples[MAX_SAMPLE_STYLES];  // per style, numsamples RGB triples
    float* occlusion;  // per sample, the factor ambient takes; nullptr without occlusion
};

extern FaceSamples face_samples[MAX_MAP_FACES];

// False for sky faces, faces flagged to have no lightmap and, in a version-38
// level, warp faces. The composition skips the same faces.
bool FaceIsSampled(int face);

// The job of one face: writes face_samples[face] and adds to the sample sums
// of the face's own patches. Uses this worker's scratch; allocates only when
// its output storage runs out (rarely, in large blocks).
void SampleFaceLight(int face);

// The steps of one pass, in the order the job runs them.
void BuildTextureFrame(FaceSampleGrid& grid);
void MeasureFaceExtents(FaceSampleGrid& grid);
// Offsets in units of one sample step.
void PlaceSamplePoints(FaceSampleGrid& grid, float soffset, float toffset);

// With bouncing on and light r + g + b at least 3: adds light to every patch
// of the face whose winding bounds, widened by 16, hold the point.
void DepositSampleLight(const Vector& point, const Vector& light, int face);

// Empties every FaceSamples record and frees their storage.
void ReleaseFaceSamples();

// Counts the SampleFaceLight jobs run; the composition's lump layout is
// planned again whenever it changes.
int FaceSamplingGeneration();
