// tests/support/vischeck.h
#pragma once
// A sampled check of a level's visibility rows against the level's own
// geometry. Straight segments between points of two clusters are walked
// through the world's node tree; a stretch of a segment that crosses only
// leaves with a cluster, and passes from one cluster to another only through
// a portal of the portal file, proves that every cluster along it sees every
// other, so each of their rows must hold the others. What the segments reach
// is also a lower bound of the true visibility, against which the rows'
// tightness is measured. Works on the level tables as loaded.
//
// Samples: each cluster's points lie at its leaves' centres, on both sides
// of its portals' centres and at random over both. Every stretch of a
// segment counts, so one long line proves many pairs: first lines from each
// point through its cluster's portals and at random; then lines through
// portal points of two clusters already joined, drawn out both ways, since
// sight through aligned doorways runs on; then, for each pair no line has
// joined, random point pairs until one gets through; then the drawn-out
// lines once more. A pass through a portal must keep clear of its rim, so
// grazes at the scale of a visibility stage's tolerance do not count.
#include <cstdint>
#include <string>
#include <vector>

#include "common/mathlib.h"

// ---- The portal file ----------------------------------------------------------

struct CheckPortal {
    int clusters[2];
    std::vector<Vector> points;
    Vector normal;  // of the winding, by its point order
    float dist;
};

struct CheckPortalFile {
    int num_clusters = 0;
    std::vector<CheckPortal> portals;
};

// Reads a ".prt" file: "PRT1", the cluster and portal counts, one portal per
// line. Returns an empty text, or what is wrong with the file (with the line).
std::string ReadCheckPortalFile(const std::string& path, CheckPortalFile& out);

// ---- The walk -------------------------------------------------------------------

// The part of a segment a + t (b - a) that lies in one leaf, t_in <= t_out.
struct SegmentPiece {
    int leaf;
    float t_in, t_out;
};

// The leaf of the world tree that holds the point (on a plane: its front).
int CheckPointLeaf(const Vector& p);

// The world leaves the segment crosses, in order from a to b, into pieces
// (cleared first). A piece of length 0 is kept: a segment through a corner
// touches that leaf.
void WalkSegmentLeaves(const Vector& a, const Vector& b, std::vector<SegmentPiece>& pieces);

// ---- The check ----------------------------------------------------------------------

struct VisCheckSettings {
    uint32_t seed = 1;
    int points_per_cluster = 24;  // sample points kept per cluster, at most
    int rays_per_point = 4;       // long segments in random directions from each point
    int tries_per_pair = 12;      // point pairs tried for a pair of clusters no segment has joined yet
    int threads = 1;              // the result does not depend on it
};

// A segment showed that cluster from sees cluster to (from_point to to_point
// is a stretch of it through open leaves and portals), but from's row lacks to.
struct VisCheckFailure {
    int from, to;
    Vector from_point, to_point;
};

struct VisCheckResult {
    std::string error;  // the check could not run; nothing else is set
    int num_clusters = 0;
    long long segments = 0;       // walked
    long long pairs_reached = 0;  // unordered pairs of distinct clusters joined by a segment
    std::vector<VisCheckFailure> failures;
    // The sampled lower bound: per cluster, one bit per cluster reached by a
    // kept segment, its own bit included.
    std::vector<std::vector<uint8_t>> reached;
    double average_reached = 0;  // clusters per cluster in the lower bound
    double average_row = 0;      // clusters per cluster in the visibility rows
};

// The level tables hold the loaded level, portals its portal file.
VisCheckResult CheckVisibilityRows(const CheckPortalFile& portals, const VisCheckSettings& settings);

// One line per leaf the segment crosses: leaf, contents, cluster, the stretch
// of t, and at each change of cluster the portal it passes through, if any.
// For looking into a failure.
std::string DescribeSegment(const CheckPortalFile& portals, const Vector& a, const Vector& b);

// ---- Rows -------------------------------------------------------------------------

// The decoded visible rows of every cluster of the visibility lump.
std::vector<std::vector<uint8_t>> DecodeVisibleRows();

// Replaces the visibility lump by rows made from these: each cluster's
// visible row and, as its hearable row, the same bytes.
void WriteVisibilityRows(const std::vector<std::vector<uint8_t>>& rows);

inline bool RowHas(const std::vector<uint8_t>& row, int cluster) {
    return (row[(size_t)cluster >> 3] >> (cluster & 7)) & 1;
}
int RowCount(const std::vector<uint8_t>& row);
