// vis/portalfile.cpp
#include "vis/portalfile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bspfile.h"
#include "common/core.h"

// Turns the portal file's text into one-way portals and a list per cluster of the portals leaving
// it. A scanner walks the text in place, token by token, and carries the line number for messages.
// Each portal line is checked, given a plane and stored as two records facing opposite ways, and
// once all are read a counting sort groups them by the cluster they leave. The results sit in
// globals that each load releases and replaces. The level's leafs and models must be loaded first,
// because the cluster count and the coordinates are checked against them.
int num_vis_clusters;
int num_portal_file_portals;
int num_vis_portals;
// File portal i fills entries 2i and 2i + 1, the same opening seen in its two directions.
VisPortal* vis_portals;
VisCluster* vis_clusters;
// Portal indices grouped by owner; a cluster's own run starts at its firstportal and holds
// numportals entries.
int* cluster_portals;

namespace {

// A reader of the portal file's text that knows its line: tokens never run
// past a line end, so a short line is told from a missing one.
struct PortalScanner {
    const char* name;
    const char* p;
    // One past the last byte. Scanning stops here, so the text needs no terminator.
    const char* end;
    // Counts from 1 and moves only in NextLine.
    int line;
};

// Includes the terminator, so a token keeps at most 63 characters.
constexpr int TOKEN_SIZE = 64;

// A carriage return counts as a blank, which makes lines ending in CR LF read like those ending in
// LF. The newline itself is left for NextLine.
void SkipBlanks(PortalScanner& s) {
    while (s.p < s.end && (*s.p == ' ' || *s.p == '\t' || *s.p == '\r'))
        s.p++;
}

// The end of the text counts as a line end too, so the last line needs no newline.
bool AtLineEnd(PortalScanner& s) {
    SkipBlanks(s);
    return s.p == s.end || *s.p == '\n';
}

// Passes blanks but not newlines: with empty lines still ahead this is false, and callers step
// over them with NextLine.
bool AtFileEnd(PortalScanner& s) {
    SkipBlanks(s);
    return s.p == s.end;
}

// Call it only when AtLineEnd holds, as it steps over one character without looking at it. At the
// end of the text it does nothing, and the line number stays.
void NextLine(PortalScanner& s) {
    if (s.p < s.end) {
        s.p++;
        s.line++;
    }
}

// A parenthesis is a token of its own: the writer puts "(" right before the
// first coordinate. Returns false at the line's end.
bool NextToken(PortalScanner& s, char* token) {
    if (AtLineEnd(s))
        return false;
    int n = 0;
    if (*s.p == '(' || *s.p == ')') {
        token[n++] = *s.p++;
    } else {
        // A parenthesis also ends a token, so "(12" gives "(" and then "12".
        while (s.p < s.end && *s.p != ' ' && *s.p != '\t' && *s.p != '\r' && *s.p != '\n' && *s.p != '(' &&
               *s.p != ')') {
            if (n < TOKEN_SIZE - 1)
                token[n++] = *s.p;
            // Advances even when the token is full, so the next token starts after the whole word
            // and not in its middle.
            s.p++;
        }
    }
    token[n] = 0;
    return true;
}

bool ParseInt(const char* token, long& value) {
    if (!token[0])
        return false;
    char* stop = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    value = std::strtol(token, &stop, 10);
    return *stop == 0 && errno == 0;
}

// The header's counts: one integer alone on its line.
int ReadCountLine(PortalScanner& s, const char* what, long low, long high) {
    char token[TOKEN_SIZE];
    // Asked first so that a file cut short gets its own message; an empty line here is reported as
    // not a number.
    if (AtFileEnd(s))
        FatalError("%s line %d: the file ends before the %s", s.name, s.line, what);
    long value = 0;
    if (!NextToken(s, token) || !ParseInt(token, value))
        FatalError("%s line %d: the %s is not a number", s.name, s.line, what);
    // Checked while still a long, so the conversion to int at the end loses nothing.
    if (value < low || value > high)
        FatalError("%s line %d: the %s is %ld, outside %ld to %ld", s.name, s.line, what, value, low, high);
    if (!AtLineEnd(s))
        FatalError("%s line %d: more than the %s on the line", s.name, s.line, what);
    NextLine(s);
    return int(value);
}

void ReadHeader(PortalScanner& s) {
    char token[TOKEN_SIZE];
    if (AtFileEnd(s))
        FatalError("%s line 1: the file is empty; it has no \"PRT1\" header", s.name);
    // Anything after the word on the same line is refused as well.
    if (!NextToken(s, token) || std::strcmp(token, "PRT1") != 0 || !AtLineEnd(s))
        FatalError("%s line 1: the header is not \"PRT1\"; this is not a portal file hewmap writes", s.name);
    NextLine(s);
}

struct WorldBounds {
    double mins[3], maxs[3];
};

WorldBounds LevelWorldBounds(const char* name) {
    if (num_level_models < 1)
        FatalError("%s: the level has no world model to check the portals against", name);
    WorldBounds b;
    for (int k = 0; k < 3; k++) {
        // Model 0 is the world. The margin widens the box on all sides, so points slightly outside
        // it still pass.
        b.mins[k] = double(level_models[0].mins[k]) - PORTAL_BOUNDS_MARGIN;
        b.maxs[k] = double(level_models[0].maxs[k]) + PORTAL_BOUNDS_MARGIN;
    }
    return b;
}

// One "(" x y z ")" group.
VisPoint ReadPoint(PortalScanner& s, int index, int count, const WorldBounds& bounds) {
    char token[TOKEN_SIZE];
    double xyz[3];
    if (!NextToken(s, token))
        FatalError("%s line %d: the portal line ends after %d of its %d points", s.name, s.line, index, count);
    if (std::strcmp(token, "(") != 0)
        FatalError("%s line %d: point %d does not begin with \"(\"", s.name, s.line, index);
    for (int k = 0; k < 3; k++) {
        if (!NextToken(s, token))
            FatalError("%s line %d: the portal line ends inside point %d of its %d points", s.name, s.line, index,
                       count);
        char* stop = nullptr;
        xyz[k] = std::strtod(token, &stop);
        if (!token[0] || *stop != 0)
            FatalError("%s line %d: point %d has a coordinate \"%s\" that is not a number", s.name, s.line, index,
                       token);
        // strtod accepts "inf" and "nan", and turns 1e999 into infinity. The bounds test below
        // would let a NaN through, since both of its comparisons are false.
        if (!std::isfinite(xyz[k]))
            FatalError("%s line %d: point %d has a coordinate \"%s\" that is not finite", s.name, s.line, index,
                       token);
    }
    if (!NextToken(s, token) || std::strcmp(token, ")") != 0)
        FatalError("%s line %d: point %d does not end with \")\"", s.name, s.line, index);
    for (int k = 0; k < 3; k++)
        if (xyz[k] < bounds.mins[k] || xyz[k] > bounds.maxs[k])
            FatalError("%s line %d: point %d (%g %g %g) lies outside the world's bounds (%g %g %g) to (%g %g %g)",
                       s.name, s.line, index, xyz[0], xyz[1], xyz[2], bounds.mins[0], bounds.mins[1],
                       bounds.mins[2], bounds.maxs[0], bounds.maxs[1], bounds.maxs[2]);
    return VisPoint{xyz[0], xyz[1], xyz[2]};
}

// Relies on num_vis_clusters being set already. With 5 clusters, 0 to 4 pass.
int ReadCluster(PortalScanner& s, const char* which) {
    char token[TOKEN_SIZE];
    long value = 0;
    if (!NextToken(s, token))
        FatalError("%s line %d: the portal line ends before its %s cluster", s.name, s.line, which);
    if (!ParseInt(token, value))
        FatalError("%s line %d: the %s cluster \"%s\" is not a number", s.name, s.line, which, token);
    if (value < 0 || value >= num_vis_clusters)
        FatalError("%s line %d: the %s cluster %ld is outside the level's %d clusters", s.name, s.line, which,
                   value, num_vis_clusters);
    return int(value);
}

// The plane of the points, facing as the compiler's plane of a winding faces
// (toward the file line's first cluster). Newell's sum rather than the first
// three points, which may be almost in line.
VisPlane PlaneOfPoints(const PortalScanner& s, const VisWinding& w) {
    VisPoint n{0, 0, 0}, mean{0, 0, 0};
    for (int i = 0; i < w.numpoints; i++) {
        const VisPoint& a = w.points[i];
        // The remainder joins the last point back to the first, closing the outline.
        const VisPoint& b = w.points[(i + 1) % w.numpoints];
        n.x -= (a.y - b.y) * (a.z + b.z);
        n.y -= (a.z - b.z) * (a.x + b.x);
        n.z -= (a.x - b.x) * (a.y + b.y);
        mean.x += a.x;
        mean.y += a.y;
        mean.z += a.z;
    }
    // For the unit square (0,0,0), (0,1,0), (1,1,0), (1,0,0) the sum is (0,0,2): length 2 for an
    // area of 1, and a normal along +Z. Points running clockwise as seen from a side give a normal
    // toward that side.
    double length = std::sqrt(VisDot(n, n));
    // Twice the area; a sliver thinner than this is no opening.
    if (!(length > 1e-6))
        FatalError("%s line %d: the portal's points do not span a plane (they lie in a line)", s.name, s.line);
    VisPlane plane;
    plane.normal = VisPoint{n.x / length, n.y / length, n.z / length};
    mean = VisPoint{mean.x / w.numpoints, mean.y / w.numpoints, mean.z / w.numpoints};
    // Taking the distance from the mean spreads rounding over all the points instead of resting
    // the plane on one of them.
    plane.dist = VisDot(mean, plane.normal);
    for (int i = 0; i < w.numpoints; i++) {
        double d = VisDot(w.points[i], plane.normal) - plane.dist;
        // The normal is an average over the outline, so a bent one still yields a plane; this test
        // is what refuses it.
        if (std::fabs(d) > PORTAL_PLANAR_EPSILON)
            FatalError("%s line %d: point %d lies %g units off the portal's plane", s.name, s.line, i, d);
    }
    return plane;
}

// The sphere is centred on the mean of the points and reaches the farthest one, so it holds the
// whole winding, which the quick rejection in base visibility depends on. A square from 0 to 2 in
// x and y gets the centre (1,1) and a radius of about 1.414. At least 3 points are needed, which
// ReadPortalLine ensures before calling.
void SetPortalBounds(VisPortal& p) {
    VisPoint o{0, 0, 0};
    for (int i = 0; i < p.winding.numpoints; i++) {
        o.x += p.winding.points[i].x;
        o.y += p.winding.points[i].y;
        o.z += p.winding.points[i].z;
    }
    int n = p.winding.numpoints;
    p.origin = VisPoint{o.x / n, o.y / n, o.z / n};
    double r = 0;
    for (int i = 0; i < n; i++) {
        VisPoint d{p.winding.points[i].x - p.origin.x, p.winding.points[i].y - p.origin.y,
                   p.winding.points[i].z - p.origin.z};
        r = std::fmax(r, std::sqrt(VisDot(d, d)));
    }
    p.radius = r;
}

// A line reads as point count, first cluster, second cluster, then the points, as in "4 0 1 ( x y
// z ) ...".
void ReadPortalLine(PortalScanner& s, int index, const WorldBounds& bounds) {
    char token[TOKEN_SIZE];
    long count = 0;
    if (!NextToken(s, token) || !ParseInt(token, count))
        FatalError("%s line %d: portal %d does not begin with its point count", s.name, s.line, index);
    if (count < 3)
        FatalError("%s line %d: portal %d has %ld points, fewer than 3", s.name, s.line, index, count);
    // Must be refused before any point is read, since the points go straight into the winding's
    // array.
    if (count > MAX_POINTS_ON_WINDING)
        FatalError("%s line %d: portal %d has %ld points, more than MAX_POINTS_ON_WINDING (%d)", s.name, s.line,
                   index, count, MAX_POINTS_ON_WINDING);
    int front = ReadCluster(s, "first");
    int back = ReadCluster(s, "second");
    if (front == back)
        FatalError("%s line %d: portal %d leads from cluster %d into itself", s.name, s.line, index, front);

    // File portal 3 fills entries 6 and 7. Each is named after the cluster it leads into.
    VisPortal& into_back = vis_portals[2 * index];
    VisPortal& into_front = vis_portals[2 * index + 1];
    into_back.winding.numpoints = int(count);
    for (int i = 0; i < count; i++)
        into_back.winding.points[i] = ReadPoint(s, i, int(count), bounds);
    if (!AtLineEnd(s))
        FatalError("%s line %d: portal %d has more than its %ld points", s.name, s.line, index, count);
    VisPlane plane = PlaneOfPoints(s, into_back.winding);

    into_front.winding = into_back.winding;
    // The computed plane faces the first cluster, so the portal leading out of it takes the
    // reverse. Normal and distance flip together to keep the same surface: (0,0,1) at 64 becomes
    // (0,0,-1) at -64. Each portal's plane thus faces the cluster it leads into.
    into_back.plane = VisPlane{VisPoint{-plane.normal.x, -plane.normal.y, -plane.normal.z}, -plane.dist};
    into_back.owner = front;
    into_back.cluster = back;
    into_front.plane = plane;
    into_front.owner = back;
    into_front.cluster = front;
    // Both directions keep the line number of their shared text, which the verbose listings print.
    into_back.line = into_front.line = s.line;
    SetPortalBounds(into_back);
    SetPortalBounds(into_front);
    // Left until last, so that messages and the stored line still refer to this portal's line.
    NextLine(s);
}

// Counting sort by the cluster left, so each cluster's list is in portal order.
void BuildClusterLists() {
    for (int c = 0; c < num_vis_clusters; c++)
        vis_clusters[c] = VisCluster{0, 0};
    // With owners 0, 1, 0, 2 for portals 0 to 3, the counts are 2, 1, 1, the starts 0, 2, 3, and
    // the final list is 0, 2, 1, 3.
    for (int i = 0; i < num_vis_portals; i++)
        vis_clusters[vis_portals[i].owner].numportals++;
    int first = 0;
    for (int c = 0; c < num_vis_clusters; c++) {
        vis_clusters[c].firstportal = first;
        first += vis_clusters[c].numportals;
        // Reset to serve as the fill position in the last loop, which counts it back up to the
        // same total.
        vis_clusters[c].numportals = 0;
    }
    for (int i = 0; i < num_vis_portals; i++) {
        VisCluster& c = vis_clusters[vis_portals[i].owner];
        cluster_portals[c.firstportal + c.numportals++] = i;
    }
}

}  // namespace


int LevelClusterCount() {
    // Starting at -1 leaves out leafs with a negative cluster and gives 0 when no leaf has one. A
    // highest cluster of 41 gives 42.
    int highest = -1;
    for (int i = 0; i < num_level_leafs; i++)
        if (level_leafs[i].cluster > highest)
            highest = level_leafs[i].cluster;
    return highest + 1;
}

// Pointers and counts are cleared together, so a second call does nothing more and loops over the
// counts find no entries.
void ReleasePortals() {
    delete[] vis_portals;
    delete[] vis_clusters;
    delete[] cluster_portals;
    vis_portals = nullptr;
    vis_clusters = nullptr;
    cluster_portals = nullptr;
    num_vis_clusters = 0;
    num_portal_file_portals = 0;
    num_vis_portals = 0;
}

// The text stays the caller's and is only read. An earlier load's portals are dropped first, so
// pointers into them do not survive this call.
void LoadPortalText(const char* name, const char* text, int length) {
    ReleasePortals();
    PortalScanner s{name, text, text + length, 1};
    ReadHeader(s);
    int level_clusters = LevelClusterCount();
    int clusters = ReadCountLine(s, "cluster count", 0, MAX_MAP_CLUSTERS);
    // A file from another compile could have valid numbers that name the wrong clusters, so
    // differing counts end the run before any portal is read.
    if (clusters != level_clusters)
        FatalError("%s line 2: %d clusters, but the level's leaf lump holds %d; the portal file is not from the "
                   "compile that wrote the level",
                   name, clusters, level_clusters);
    int portals = ReadCountLine(s, "portal count", 0, MAX_PORTAL_FILE_PORTALS);
    WorldBounds bounds = LevelWorldBounds(name);

    // Set before the portal loop because ReadCluster checks its numbers against it.
    num_vis_clusters = clusters;
    num_portal_file_portals = portals;
    num_vis_portals = 2 * portals;
    vis_portals = new VisPortal[size_t(num_vis_portals > 0 ? num_vis_portals : 1)];
    vis_clusters = new VisCluster[size_t(clusters > 0 ? clusters : 1)];
    cluster_portals = new int[size_t(num_vis_portals > 0 ? num_vis_portals : 1)];

    for (int i = 0; i < portals; i++) {
        // Empty lines before a portal are skipped. The file-end test is needed: AtLineEnd is also
        // true there and NextLine would not move, so the loop would never finish.
        while (!AtFileEnd(s) && AtLineEnd(s))
            NextLine(s);
        if (AtFileEnd(s))
            FatalError("%s line %d: the file ends after %d of the %d portals its header gives", name, s.line, i,
                       portals);
        ReadPortalLine(s, i, bounds);
    }
    // Only empty lines may follow the last portal; anything else means the header's count is too
    // low.
    while (!AtFileEnd(s)) {
        if (!AtLineEnd(s))
            FatalError("%s line %d: more portal lines than the %d its header gives", name, s.line, portals);
        NextLine(s);
    }
    // Needs the owner of each portal, so it waits until all lines are read.
    BuildClusterLists();
}

void LoadPortalFile(const char* path) {
    // Tested before loading so that a missing file gets the hint about leaks.
    if (!FileExists(path))
        FatalError("%s: no portal file. hewmap writes none for a map that leaks: close the leak (the .lin file "
                   "traces it) and compile the map again",
                   path);
    char* text = nullptr;
    int length = LoadWholeFile(path, &text);
    LoadPortalText(path, text, length);
    // Freed only after parsing, as the scanner reads the buffer in place.
    std::free(text);
}
