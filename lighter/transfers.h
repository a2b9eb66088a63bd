// lighter/transfers.h
#pragma once
// Bounced light by progressive shooting between patches. Every patch first
// gets a transfer list: the patches it sees, each with its fixed-point share
// of the patch's outgoing light. The light each patch reflects is then shot
// along the lists for -bounce passes; what arrives is added to the receivers'
// totallight and reflected again.
#include <atomic>
#include <cstdint>

#include "common/mathlib.h"
#include "lighter/patches.h"

// Shares are fractions of the shooter's light in units of 1 / TRANSFER_SCALE;
// a list longer than this cannot be kept.
constexpr int TRANSFER_SCALE = 131072;

// One receiver of a patch's light. A patch's list is one array of
// numtransfers records in receiver index order, owned by the patch.
struct TransferRecord {
    int32_t patch;      // index of the receiving patch
    uint32_t transfer;  // receiver's share of the shooter's light x 131072, truncated
};
static_assert(sizeof(TransferRecord) == 8);

// The sum of all numtransfers, added to by the transfer jobs as they finish.
extern std::atomic<int64_t> total_transfers;

// Per patch: the light it sends in the current pass and the light that arrived
// in the pass just shot. Both live for the whole run.
extern Vector emit_light[MAX_PATCHES];
extern Vector gathered_light[MAX_PATCHES];

// Copies the fields the transfer jobs read from every patch into compact
// arrays, so each job scans those instead of the patch records. Optional: on
// the main thread before the transfer jobs, with the patches final; the lists
// come out the same either way. ReleaseTransferLists drops the copy.
void PrepareTransferBuild();

// The job that makes patch i's list: visibility row, distance, facing,
// -radmin, then the line test, cheapest first. Writes only patch i.
void BuildPatchTransfers(int patch);

// Every patch's list, the same as one BuildPatchTransfers job per patch, with
// the progress display of that run. Each pair of patches is tested once for
// both lists, and the line between them once for both directions where the
// answer cannot differ by direction.
void BuildAllPatchTransfers();

// Emit from the sampled direct light, then -bounce shooting passes; with
// -dump writes "bounce0.txt" and the dump of the last pass.
void RunBounces();

// The job of one shooting pass: adds patch i's emitted light to its receivers'
// gathered light through this worker's own partial sums, so no addition is lost.
// RunBounces makes the partial sums; outside it there is nothing to shoot into.
void ShootPatchLight(int patch);

// Folds the pass's gathered light into totallight and makes it the next pass's
// emit (sky patches reflect nothing); returns the light added, the sum of the
// new emit components. Clears gathered.
float CollectBounceLight();

// Each patch's winding points with its totallight, as text.
void WriteBounceDump(const char* name);

void ReleaseTransferLists();

// Negative totallight components become 0.
void ClampPatchLight();
