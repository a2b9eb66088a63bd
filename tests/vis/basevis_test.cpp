// tests/vis/basevis_test.cpp
#include "vis/basevis.h"

#include <gtest/gtest.h>

#include "common/bspfile.h"
#include "common/threads.h"
#include "tests/vis/gridlevels.h"
#include "vis/portalfile.h"

namespace {

VisWinding Square(double x) {
    VisWinding w{};
    w.numpoints = 4;
    w.points[0] = {x, 0, 0};
    w.points[1] = {x, 64, 0};
    w.points[2] = {x, 64, 64};
    w.points[3] = {x, 0, 64};
    return w;
}

}  // namespace

TEST(BaseVis, WindingReachesOnlyBeyondTheEpsilon) {
    const VisPlane plane{{1, 0, 0}, 10};
    EXPECT_TRUE(WindingReaches(Square(10.2), plane, true));
    EXPECT_FALSE(WindingReaches(Square(10.05), plane, true));
    EXPECT_FALSE(WindingReaches(Square(9.95), plane, false));
    EXPECT_TRUE(WindingReaches(Square(9.8), plane, false));
}

// Through the S-bend's corridor each portal might see only what lies ahead of
// it, and never itself or the portal back the way it came.
TEST(BaseVis, PortalsMightSeeOnlyAheadThroughTheFlood) {
    GridLevelDirectory dir;
    std::string level = dir.Compile("sbend", GridMapText(kSBendRows));
    LoadCompiledLevel(level);
    numthreads = 2;
    BasePortalVis();
    for (int p = 0; p < num_vis_portals; p++) {
        SCOPED_TRACE(p);
        const uint64_t* set = portal_flood + size_t(p) * size_t(portal_words);
        EXPECT_FALSE(TestPortalBit(set, p));
        EXPECT_FALSE(TestPortalBit(set, p ^ 1));
        int count = 0;
        for (int q = 0; q < num_vis_portals; q++) {
            if (!TestPortalBit(set, q))
                continue;
            count++;
            // Every portal in the set is at least partly in front of p.
            EXPECT_TRUE(WindingReaches(vis_portals[q].winding, vis_portals[p].plane, true)) << q;
        }
        EXPECT_EQ(count, portal_flood_count[p]);
    }
    ReleaseBaseVis();
    ReleasePortals();
}
