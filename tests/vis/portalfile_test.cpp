// tests/vis/portalfile_test.cpp
#include "vis/portalfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/bspfile.h"
#include "tests/support/levelbuilder.h"
#include "tests/vis/gridlevels.h"

namespace {

// A level of three clusters inside the box -512..512 on every axis.
void ThreeClusterLevel() {
    // The first leaf has cluster -1, so it belongs to no cluster, and the others carry 0, 2 and 1
    // out of order. A count taken from the last leaf or from the number of leaves would therefore
    // differ from the right one, 3.
    ResetLevelTables();
    AddLeaf(1, -1);
    AddLeaf(0, 0);
    AddLeaf(0, 2);
    AddLeaf(0, 1);
    AddModel(0, 0);
    level_models[0].mins = Vector{-512, -512, -512};
    level_models[0].maxs = Vector{512, 512, 512};
}

// Three lines precede the portals: header, cluster count, portal count. The second portal lists
// its clusters high to low and winds its points the other way round from the first.
constexpr char kGoodText[] =
    "PRT1\n3\n2\n"
    "4 0 1 (0 0 0 ) (0 64 0 ) (0 64 64 ) (0 0 64 ) \n"
    "4 2 1 (128 0 0 ) (128 0 64 ) (128 64 64 ) (128 64 0 ) \n";

void Load(const std::string& text) { LoadPortalText("test.prt", text.data(), int(text.size())); }

}  // namespace

TEST(PortalFile, EachLineGivesTwoOneWayPortalsFacingTheirClusters) {
    ThreeClusterLevel();
    Load(kGoodText);
    ASSERT_EQ(num_vis_clusters, 3);
    ASSERT_EQ(num_portal_file_portals, 2);
    // Each portal line yields two entries, so line k of the portals, from 0, fills 2k and 2k + 1.
    ASSERT_EQ(num_vis_portals, 4);
    // Portal 0 leaves the line's first cluster into its second, portal 1 goes back.
    EXPECT_EQ(vis_portals[0].owner, 0);
    EXPECT_EQ(vis_portals[0].cluster, 1);
    EXPECT_EQ(vis_portals[1].owner, 1);
    EXPECT_EQ(vis_portals[1].cluster, 0);
    EXPECT_EQ(vis_portals[2].owner, 2);
    EXPECT_EQ(vis_portals[0].line, 4);
    EXPECT_EQ(vis_portals[3].line, 5);
    // The two directions face opposite ways, on the plane x = 0.
    EXPECT_NEAR(std::fabs(vis_portals[0].plane.normal.x), 1, 1e-9);
    EXPECT_NEAR(vis_portals[0].plane.normal.x, -vis_portals[1].plane.normal.x, 1e-12);
    EXPECT_NEAR(vis_portals[0].plane.dist, 0, 1e-9);
    EXPECT_NEAR(vis_portals[0].origin.y, 32, 1e-9);
    EXPECT_NEAR(vis_portals[0].radius, std::sqrt(2.0) * 32, 1e-9);
    // Cluster 1 is left by portals 1 and 3, in portal order.
    EXPECT_EQ(vis_clusters[1].numportals, 2);
    // cluster_portals holds portal indices, and a cluster's own run starts at firstportal and is
    // numportals long.
    EXPECT_EQ(cluster_portals[vis_clusters[1].firstportal], 1);
    EXPECT_EQ(cluster_portals[vis_clusters[1].firstportal + 1], 3);
    EXPECT_EQ(vis_clusters[0].numportals, 1);
}

TEST(PortalFile, ClusterCountIsOneMoreThanTheHighestLeafCluster) {
    ThreeClusterLevel();
    EXPECT_EQ(LevelClusterCount(), 3);
    ResetLevelTables();
    // With only a leaf of cluster -1 the highest cluster is -1, which gives a count of 0.
    AddLeaf(1, -1);
    EXPECT_EQ(LevelClusterCount(), 0);
}

// Every one-way portal of a compiled level faces the cluster it leads to:
// just in front of it the level's own tree finds that cluster, just behind it
// the cluster it leaves.
TEST(PortalFile, CompiledPortalsFaceTheClusterTheyLeadTo) {
    GridLevelDirectory dir;
    std::string level = dir.Compile("sbend", GridMapText(kSBendRows));
    LoadCompiledLevel(level);
    // Without a minimum the loop below could pass by checking nothing.
    ASSERT_GT(num_vis_portals, 8);
    for (int i = 0; i < num_vis_portals; i++) {
        SCOPED_TRACE(i);
        const VisPortal& p = vis_portals[i];
        // One unit off the portal's centre clears the plane itself, where PointCluster would take
        // the front side whichever way the portal faces.
        Vector ahead{float(p.origin.x + p.plane.normal.x), float(p.origin.y + p.plane.normal.y),
                     float(p.origin.z + p.plane.normal.z)};
        Vector behind{float(p.origin.x - p.plane.normal.x), float(p.origin.y - p.plane.normal.y),
                      float(p.origin.z - p.plane.normal.z)};
        EXPECT_EQ(PointCluster(ahead), p.cluster);
        EXPECT_EQ(PointCluster(behind), p.owner);
    }
}

TEST(PortalFile, BlankLinesBetweenPortalsAndAtTheEndAreAllowed) {
    ThreeClusterLevel();
    std::string text = kGoodText;
    text.insert(text.find("4 2 1"), "\n  \n");
    Load(text + "\n\n");
    EXPECT_EQ(num_vis_portals, 4);
    EXPECT_EQ(vis_portals[2].line, 7);
}

using PortalFileDeathTest = testing::Test;

TEST(PortalFileDeathTest, FaultsNameTheFileTheLineAndTheFault) {
    struct Case {
        const char* text;
        // Only a part of the output has to match, so some cases leave out the file and line.
        const char* message;
    };
    const Case cases[] = {
        {"PRT1\n3\n", "test.prt line 3: the file ends before the portal count"},
        {"PRT1\nthree\n0\n", "test.prt line 2: the cluster count is not a number"},
        {"PRT1\n3\n-1\n", "test.prt line 3: the portal count is -1, outside 0 to 65536"},
        {"PRT1\n3 4\n0\n", "test.prt line 2: more than the cluster count on the line"},
        {"PRT1\n3\n1\n4 0 1 (0 0 0 ) (0 64 0 ) (0 64 64 ) 0 0 64 ) \n", "point 3 does not begin with \"(\""},
        {"PRT1\n3\n1\n4 0 1 (0 0 0 ) (0 64 0 ) (0 64 64 ) (0 0 64 \n", "point 3 does not end with \")\""},
        {"PRT1\n3\n1\n4 0 1 (0 0 0 ) (0 64 0 ) (0 64 64 ) (0 0\n", "ends inside point 3 of its 4 points"},
        {"PRT1\n3\n1\n4 0 1 (0 0 0 ) (0 64 0 ) (0 64 64 ) (0 0x 64 ) \n", "coordinate \"0x\" that is not a number"},
        {"PRT1\n3\n1\n4 1 1 (0 0 0 ) (0 64 0 ) (0 64 64 ) (0 0 64 ) \n", "leads from cluster 1 into itself"},
        {"PRT1\n3\n1\n3 0 1 (0 0 0 ) (0 64 0 ) (0 128 0 ) \n", "do not span a plane"},
        {"PRT1\n3\n1\nx 0 1\n", "test.prt line 4: portal 0 does not begin with its point count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The statement runs in a child process, so the exit does not end the test run.
        // EXPECT_EXIT matches only standard error, hence the dup2 that sends standard output there
        // too.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                ThreeClusterLevel();
                Load(c.text);
            },
            testing::ExitedWithCode(1), LiteralPattern(c.message));
    }
}
