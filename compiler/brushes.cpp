// compiler/brushes.cpp
#include "compiler/brushes.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/core.h"
#include "common/tokenizer.h"
#include "common/winding.h"
#include "compiler/mapfile.h"
#include "compiler/planes.h"
#include "compiler/settings.h"

MapBrush map_brushes[MAX_MAP_BRUSHES];
// Counts only the brushes that are kept. ParseMapBrush builds each brush in the slot at this index
// and advances it as its last step, so a rejected brush's slot is overwritten by the next one,
// while its sides keep their places in map_brush_sides.
int nummapbrushes;
BrushSide map_brush_sides[MAX_MAP_BRUSHSIDES];
SideTexture side_textures[MAX_MAP_BRUSHSIDES];
int num_map_brush_sides;

int c_boxbevels;
int c_edgebevels;
int c_clipbrushes;

namespace {

// Side windings are clipped with this much slack so sides meeting at a shared
// edge keep their points on it.
constexpr float WINDING_CLIP_EPSILON = 0.001f;
// A bevel candidate that has a winding point this far in front would cut the brush.
constexpr float BEVEL_CUT_EPSILON = 0.1f;

// The flags of one entity that shape its brushes' sides.
struct EntityBrushFlags {
    bool terrain;
    bool gensurf;
    // Not stored in MapBrush, unlike the two above. ParseBrushSide uses it to give the sides a
    // shared smoothing value: in entity 3 that is 3 + 777 = 780.
    bool phong;
    bool surface_colour;
    int16_t surface[3];
};

double NumberFromToken() { return std::strtod(token_text, nullptr); }

// Integers read with the standard conversion, held to the int range.
int IntegerFromToken() {
    // strtoll saturates at its own limits, so even an absurdly long number arrives here in order
    // and is then held to the int range. Text that is no number gives 0.
    long long v = std::strtoll(token_text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// Truncation toward zero that stays defined for centres far outside any map.
int TruncateToInt(float f) {
    // Written as a negated comparison so that NaN also lands here; it is not below zero either and
    // gives 0. The limits are the largest floats whose conversion to int is defined, since the
    // next one up is 2147483648.
    if (!(f > -2147483520.0f))
        return f < 0 ? INT_MIN : 0;
    if (f > 2147483520.0f)
        return INT_MAX;
    return static_cast<int>(f);
}

int NextInteger() {
    NextToken(false);
    return IntegerFromToken();
}

float NextFloat() {
    NextToken(false);
    return static_cast<float>(NumberFromToken());
}

int EntityNumber(const Entity* e) { return static_cast<int>(e - entities); }

// Entities of other classes get all flags clear, even if they carry these keys.
EntityBrushFlags FlagsOfEntity(const Entity* e) {
    EntityBrushFlags flags = {};
    if (strcmp(ValueOfKey(e, "classname"), "func_group") != 0)
        return flags;
    flags.terrain = ValueOfKey(e, "terrain")[0] != 0;
    flags.gensurf = ValueOfKey(e, "gensurf")[0] != 0;
    flags.phong = ValueOfKey(e, "phongshading")[0] != 0;
    flags.surface_colour = ValueOfKey(e, "surfcolor")[0] != 0;
    const char* colour = ValueOfKey(e, "surfcolor");
    // A one-character value still sets surface_colour but leaves the colour at 0 0 0. Otherwise
    // the components are clamped: "300 -5 12" becomes 255 0 12.
    if (flags.surface_colour && strlen(colour) >= 2) {
        // Components that cannot be read are 0.
        int c[3] = {0, 0, 0};
        sscanf(colour, "%d %d %d", &c[0], &c[1], &c[2]);
        for (int i = 0; i < 3; i++)
            flags.surface[i] = static_cast<int16_t>(c[i] < 0 ? 0 : c[i] > 255 ? 255 : c[i]);
    }
    return flags;
}

void ExpectToken(const char* text) {
    if (strcmp(token_text, text) != 0)
        FatalError("parsing brush\n  Brush: %s", last_brush_text);
}

// One point "( x y z )"; its "(" is the token already read.
Vector ParsePoint() {
    ExpectToken("(");
    Vector p;
    for (int i = 0; i < 3; i++)
        p[i] = NextFloat();
    NextToken(false);
    ExpectToken(")");
    return p;
}

// "[ x y z offset ]" of the bracketed syntax.
void ParseTextureAxis(Vector& axis, float& offset) {
    NextToken(false);
    if (strcmp(token_text, "[") != 0)
        FatalError("Missing '[' in textureDef");
    for (int i = 0; i < 3; i++)
        axis[i] = NextFloat();
    offset = NextFloat();
    NextToken(false);
    if (strcmp(token_text, "]") != 0)
        FatalError("Missing ']' in textureDef");
}

// The rules run in this order; each sees what the earlier ones made.
void ApplyContentsRules(int& c, int& f) {
    // First, because the flag it sets is tested by the next rule: contents 0x400 with no flags
    // gains SURF_NOLIGHTMAP here and through that CONTENTS_DETAIL.
    if (c & CONTENTS_VARIANT)
        f |= SURF_NOLIGHTMAP;
    if (f & (SURF_VARIANT_A | SURF_NOLIGHTMAP | SURF_TRANSLUCENT))
        c |= CONTENTS_DETAIL;
    if (c & CONTENTS_CLIPS)
        c |= CONTENTS_DETAIL;
    // After both rules that add the detail bit, so that it also removes the bits they added.
    if (fulldetail)
        c &= ~CONTENTS_DETAIL;
    // The detail bit is not part of CONTENTS_ANY, so a side with contents 0x8000000 becomes
    // 0x8000001, solid and detail.
    if (!(c & CONTENTS_ANY))
        c |= CONTENTS_SOLID;
    // Must follow the solid rule. A hint side with contents 0 has just been made solid, and this
    // takes it back to 0; if the rules were swapped it would stay solid.
    if (f & (SURF_HINT | SURF_SKIP))
        c &= CONTENTS_DETAIL;
}

bool IsCaulk(const char* name) {
    return strcmp(name, "system/caulk") == 0 || strcmp(name, "common/caulk") == 0;
}

// Hands out the next side of the shared table, zeroed, so it has no winding and is neither visible
// nor a bevel. A brush's sides stay consecutive only because no other brush allocates until this
// one is finished.
BrushSide* AllocBrushSide() {
    if (num_map_brush_sides == MAX_MAP_BRUSHSIDES)
        FatalError("MAX_MAP_BRUSHSIDES");
    BrushSide* side = &map_brush_sides[num_map_brush_sides];
    *side = {};
    side_textures[num_map_brush_sides] = {};
    num_map_brush_sides++;
    return side;
}

// Reads one side and appends it to the brush, unless it repeats a plane.
void ParseBrushSide(MapBrush& b, const Entity* e, const EntityBrushFlags& flags) {
    // Tested before anything is read, so a full table stops the compile even when this side would
    // have been dropped as a duplicate.
    if (num_map_brush_sides == MAX_MAP_BRUSHSIDES)
        FatalError("MAX_MAP_BRUSHSIDES");

    Vector points[3];
    // The "(" of the first point was already read by the loop in ParseMapBrush; only the second
    // and third need a token fetched. They may start on a new line.
    for (int i = 0; i < 3; i++) {
        if (i > 0)
            NextToken(true);
        points[i] = ParsePoint();
    }

    SideTexture st = {};
    NextToken(false);
    CopyBounded(st.name, sizeof st.name, token_text);
    for (char* c = st.name; *c; c++)
        *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));

    Vector axis[2] = {};
    if (mapversion > MAPVERSION_BRACKETED) {
        ParseTextureAxis(axis[0], st.shift[0]);
        ParseTextureAxis(axis[1], st.shift[1]);
    } else {
        // The shifts and the rotation go through integer conversion, so a fraction is cut off:
        // 12.5 is read as 12. The scales keep theirs.
        st.shift[0] = static_cast<float>(NextInteger());
        st.shift[1] = static_cast<float>(NextInteger());
    }
    st.rotate = static_cast<float>(NextInteger());
    st.scale[0] = NextFloat();
    st.scale[1] = NextFloat();

    const TextureEntry& texture = map_textures[TextureIndexForName(st.name)];
    // The texture supplies the defaults; contents, flags and value written on the line replace all
    // three. c and f go on through the contents rules, while st.flags keeps the value as it was
    // read.
    int c = texture.contents;
    int f = texture.flags;
    st.flags = texture.flags;
    st.value = texture.value;
    if (TokenOnLine()) {
        c = NextInteger();
        f = NextInteger();
        st.flags = f;
        st.value = NextInteger();
    }
    if (flags.surface_colour)
        for (int i = 0; i < 3; i++)
            st.surface[i] = flags.surface[i];
    // Three more numbers are the side's own surface colour. They come after the entity's colour
    // and so override it, and unlike that one they are not clamped to 0..255.
    if (TokenOnLine())
        for (int i = 0; i < 3; i++)
            st.surface[i] = static_cast<int16_t>(NextInteger());

    ApplyContentsRules(c, f);

    int planenum = PlaneThroughPoints(points[0], points[1], points[2]);
    int e_num = EntityNumber(e);
    // The first side on a plane wins. The two planes of a pair differ in the lowest bit, so with
    // plane 10 already present both 10 and 11 are dropped. Returning here comes before any texinfo
    // or side is made for the repeat.
    for (int i = 0; i < b.numsides; i++) {
        if (b.sides[i].planenum == planenum) {
            printf("Entity %i, Brush %i: duplicate plane\n  Brush: %s\n", e_num, b.brushnum, last_brush_text);
            return;
        }
        if (b.sides[i].planenum == (planenum ^ 1)) {
            printf("Entity %i, Brush %i: mirrored plane\n  Brush: %s\n", e_num, b.brushnum, last_brush_text);
            return;
        }
    }

    // The lighter smooths the faces that share a value.
    if ((flags.terrain || flags.gensurf || flags.phong) && !(c & CONTENTS_VARIANT) && !IsCaulk(st.name) &&
        !(st.flags & (SURF_LIGHT | SURF_NOLIGHTMAP)))
        st.value = e_num + SMOOTHING_GROUP_BASE;

    // Chosen only now because st, which both calls receive, must already hold the final smoothing
    // value. Explicit axes come from the text; the older syntax derives them from the plane
    // normal.
    int texinfo;
    if (mapversion > MAPVERSION_BRACKETED)
        texinfo = TexinfoFromExplicitAxes(axis[0], axis[1], st, c, b.terrain != 0);
    else
        texinfo = TexinfoFromShiftRotateScale(map_planes[planenum].normal, st, Vector{0, 0, 0}, c,
                                              b.terrain != 0);

    // Taken before AllocBrushSide advances the count, so the texture record lands at the same
    // index as the side.
    int index = num_map_brush_sides;
    BrushSide* side = AllocBrushSide();
    side->planenum = planenum;
    side->texinfo = texinfo;
    side->contents = c;
    side->surf = f;
    side_textures[index] = st;
    b.numsides++;
}

// Appends a bevel side on the plane; it takes side 0's texinfo and contents.
void AddBevelSide(MapBrush& b, int planenum) {
    // The brush must be the last one in the side table, or the new side would not follow its
    // others. The bevel gets no winding and no surface flags and is not marked visible.
    int index = num_map_brush_sides;
    BrushSide* side = AllocBrushSide();
    side->planenum = planenum;
    side->texinfo = b.sides[0].texinfo;
    side->contents = b.sides[0].contents;
    side->bevel = true;
    side_textures[index] = side_textures[b.sides - map_brush_sides];
    b.numsides++;
}

// Gives the brush a side for each of the six axial directions and moves them to the front. Needs
// the bounds from MakeMapBrushWindings, because missing planes are placed on them.
void AddAxialBevels(MapBrush& b) {
    for (int axis = 0; axis < 3; axis++) {
        for (int dir = -1; dir <= 1; dir += 2) {
            // The slot this direction must end up in: axis 1 (Y) with dir 1 gives 2 * 1 + 1 = 3.
            int order = 2 * axis + (dir < 0 ? 0 : 1);
            int i;
            for (i = 0; i < b.numsides; i++)
                if (map_planes[b.sides[i].planenum].normal[axis] == dir)
                    break;
            if (i == b.numsides) {
                Vector normal{0, 0, 0};
                normal[axis] = static_cast<float>(dir);
                // For a negative normal the distance changes sign: a brush starting at x = -64
                // gets normal -1 0 0 and distance 64, the plane x = -64 facing outwards.
                float dist = dir > 0 ? b.maxs[axis] : -b.mins[axis];
                AddBevelSide(b, LookupPlane(normal, dist));
                c_boxbevels++;
            }
            // Keep the axial sides first, in the order -X, +X, -Y, +Y, -Z, +Z.
            if (i != order) {
                // The slots before this one hold other axial directions, so i is greater than
                // order and the swap never disturbs a slot already settled. The winding pointer
                // moves with its side, which leaves each winding with one owner.
                BrushSide side = b.sides[order];
                b.sides[order] = b.sides[i];
                b.sides[i] = side;
                int base = static_cast<int>(b.sides - map_brush_sides);
                // The texture records take the same swap, or side_textures would no longer be
                // parallel to the sides.
                SideTexture st = side_textures[base + order];
                side_textures[base + order] = side_textures[base + i];
                side_textures[base + i] = st;
            }
        }
    }
}

// True when no side of the brush holds the candidate plane or would be cut by it.
bool BevelCandidateFits(const MapBrush& b, const Vector& normal, float dist) {
    for (int i = 0; i < b.numsides; i++) {
        const BrushSide& s = b.sides[i];
        // Checked against bevels too, so an edge shared by two sides does not add the same bevel
        // twice.
        if (PlanesMatch(map_planes[s.planenum], normal, dist))
            return false;
        const Winding* w = s.winding;
        if (!w)
            continue;
        // The brush lies behind the candidate if all its winding points do. With dist 10, a point
        // reaching 10.05 is tolerated and one reaching 10.2 rejects the plane.
        for (int k = 0; k < w->numpoints; k++)
            if (DotProduct(w->p[k], normal) - dist > BEVEL_CUT_EPSILON)
                return false;
    }
    return true;
}

// Adds sloping planes through the edges that do not run along an axis. It can start at side 6
// because AddAxialBevels put axial sides in the first six places, and an edge between two of those
// is itself axial.
void AddEdgeBevels(MapBrush& b) {
    // The count grows while bevels are added; bevels have no winding.
    for (int i = 6; i < b.numsides; i++) {
        const Winding* w = b.sides[i].winding;
        if (!w)
            continue;
        for (int k = 0; k < w->numpoints; k++) {
            // The modulo closes the polygon: the last point is paired with the first.
            Vector edge = w->p[k] - w->p[(k + 1) % w->numpoints];
            float len = NormalizeVector(edge, edge);
            if (len == 0 || len < 0.5f)
                continue;
            // The test below compares exactly with 1 and -1, so it needs the snapped direction.
            SnapNormal(edge);
            bool axial = false;
            for (int j = 0; j < 3; j++)
                if (edge[j] == 1 || edge[j] == -1)
                    axial = true;
            if (axial)
                continue;
            for (int axis = 0; axis < 3; axis++) {
                for (int dir = -1; dir <= 1; dir += 2) {
                    Vector along{0, 0, 0};
                    along[axis] = static_cast<float>(dir);
                    // Both vectors have unit length, so the length of the product is the sine of
                    // the angle between them; below 0.5 the edge is within 30 degrees of the axis
                    // and gives no bevel. Edge 0.96 0.28 0 against X has length 0.28 and is
                    // skipped, against Y it has 0.96 and is tried.
                    Vector normal = CrossProduct(edge, along);
                    float nlen = NormalizeVector(normal, normal);
                    if (nlen == 0 || nlen < 0.5f)
                        continue;
                    // The normal is perpendicular to the edge, so the plane through one end
                    // contains the other end as well. The opposite dir gives the same plane facing
                    // the other way.
                    float dist = DotProduct(w->p[k], normal);
                    if (!BevelCandidateFits(b, normal, dist))
                        continue;
                    AddBevelSide(b, LookupPlane(normal, dist));
                    c_edgebevels++;
                }
            }
        }
    }
}

}  // namespace

void ResetMapBrushes() {
    // Only the used part of the side tables is cleared. map_brushes needs no clearing, as
    // ParseMapBrush zeroes each slot before filling it.
    for (int i = 0; i < num_map_brush_sides; i++) {
        FreeWinding(map_brush_sides[i].winding);
        map_brush_sides[i] = {};
        side_textures[i] = {};
    }
    num_map_brush_sides = 0;
    nummapbrushes = 0;
    c_boxbevels = c_edgebevels = c_clipbrushes = 0;
}

// Needs at least one side. Side 0 decides the contents; the first side that differs is reported
// and ends the loop, so the texinfo flags of the sides after it are not gathered.
int ContentsOfBrush(const MapBrush& brush) {
    const BrushSide* s = brush.sides;
    int c = s[0].contents;
    // Texinfo 0 is handed out before any texinfo exists; one that does not exist has no flags.
    auto flags_of = [](int texinfo) {
        return texinfo >= 0 && texinfo < num_level_texinfo ? level_texinfo[texinfo].flags : 0;
    };
    int t = flags_of(s[0].texinfo);
    for (int i = 1; i < brush.numsides; i++) {
        t |= flags_of(s[i].texinfo);
        if (s[i].contents != c) {
            printf("Entity %i, Brush %i: mixed face contents\n  Brush: %s\n", brush.entitynum, brush.brushnum,
                   last_brush_text);
            break;
        }
    }
    // A see-through brush must not stay solid: contents 1 with a translucent side become
    // 0x10000002, window and translucent.
    if (t & (SURF_VARIANT_A | SURF_TRANSLUCENT)) {
        c |= CONTENTS_TRANSLUCENT;
        if (c & CONTENTS_SOLID)
            c = (c & ~CONTENTS_SOLID) | CONTENTS_WINDOW;
    }
    if (c & CONTENTS_VARIANT)
        c |= CONTENTS_TRANSLUCENT;
    return c;
}

void MakeMapBrushWindings(MapBrush& b) {
    ResetBounds(b.mins, b.maxs);
    for (int i = 0; i < b.numsides; i++) {
        BrushSide& side = b.sides[i];
        // Frees an earlier result, so the windings can be made again for the same brush.
        FreeWinding(side.winding);
        const MapPlane& plane = map_planes[side.planenum];
        Winding* w = BaseWindingForPlane(plane.normal, plane.dist);
        for (int j = 0; j < b.numsides && w; j++) {
            if (j == i || b.sides[j].bevel)
                continue;
            // Side planes face out of the brush while KeepWindingFront keeps what is in front,
            // hence the flipped plane. A side at x = 64 facing +X is used as normal -1 0 0,
            // distance -64, which keeps x <= 64.
            const MapPlane& flip = map_planes[b.sides[j].planenum ^ 1];
            KeepWindingFront(&w, flip.normal, flip.dist, WINDING_CLIP_EPSILON);
        }
        side.winding = w;
        if (w) {
            side.visible = true;
            for (int k = 0; k < w->numpoints; k++)
                ExtendBounds(w->p[k], b.mins, b.maxs);
        }
    }

    // Only a report, for the first axis at fault; the brush itself is kept.
    for (int axis = 0; axis < 3; axis++) {
        const char* fault = nullptr;
        if (b.mins[axis] < min_bound || b.maxs[axis] > max_bound)
            fault = "bounds out of range";
        else if (b.mins[axis] > max_bound || b.maxs[axis] < min_bound)
            fault = "no visible sides on brush";
        if (fault) {
            printf("entity %i, brush %i: %s\n", b.entitynum, b.brushnum, fault);
            printf("  Brush: %s\n", last_brush_text);
            printf("  Bounds: %g %g %g -> %g %g %g\n", b.mins.x, b.mins.y, b.mins.z, b.maxs.x, b.maxs.y,
                   b.maxs.z);
            break;
        }
    }
}

void AddBevelSides(MapBrush& b) {
    AddAxialBevels(b);
    // The six axial directions are all present by now, so a count of six means a plain box, which
    // has no sloping edges.
    if (b.numsides == 6)
        return;
    AddEdgeBevels(b);
}

void ParseMapBrush(Entity* e) {
    MarkBrushStart();
    if (nummapbrushes == MAX_MAP_BRUSHES)
        FatalError("nummapbrushes == MAX_MAP_BRUSHES");
    int e_num = EntityNumber(e);
    MapBrush& b = map_brushes[nummapbrushes];
    b = {};
    b.entitynum = e_num;
    // Counts kept brushes only: a brush read after an origin brush gets the number the origin
    // brush had.
    b.brushnum = nummapbrushes - e->first_brush;
    b.sides = &map_brush_sides[num_map_brush_sides];

    EntityBrushFlags flags = FlagsOfEntity(e);
    b.terrain = flags.terrain;
    b.gensurf = flags.gensurf;

    if (verbosebrushes)
        printf("enitity %i, brush  %i\n", e_num, b.brushnum);

    // Stops at the closing brace or at the end of the text. The token that keeps it going is the
    // opening parenthesis of a side.
    while (NextToken(true) && strcmp(token_text, "}") != 0)
        ParseBrushSide(b, e, flags);

    // Contents, windings and bevels all start from side 0, so a brush without
    // sides cannot become anything.
    if (b.numsides == 0)
        FatalError("Entity %i, Brush %i: brush has no sides\n  Brush: %s", e_num, b.brushnum, last_brush_text);

    // Must come before clip brushes lose their texinfo below, since the flags are looked up
    // through it.
    b.contents = ContentsOfBrush(b);
    if ((nodetail && (b.contents & CONTENTS_DETAIL)) || (nowater && (b.contents & CONTENTS_LIQUIDS)))
        return;

    // Supplies the bounds that both the origin centre and the axial bevels are computed from.
    MakeMapBrushWindings(b);

    if (b.contents & CONTENTS_CLIPS) {
        c_clipbrushes++;
        // Clip brushes then offer neither split planes nor faces. Bevels are added later and copy
        // the -1 from side 0.
        for (int i = 0; i < b.numsides; i++)
            b.sides[i].texinfo = -1;
    }

    if (b.contents & CONTENTS_ORIGIN) {
        if (e_num == 0)
            FatalError("Entity %i, Brush %i: origin brushes not allowed in world\n  Brush: %s", e_num, b.brushnum,
                       last_brush_text);
        // An origin brush only marks a point and is not kept. The key holds whole numbers while
        // e->origin keeps the fraction: a centre at -12.5 is written as -12.
        Vector centre = (b.mins + b.maxs) * 0.5f;
        char text[64];
        FormatBounded(text, sizeof text, "%i %i %i", TruncateToInt(centre.x), TruncateToInt(centre.y),
                      TruncateToInt(centre.z));
        SetPairValue(e, "origin", text);
        e->origin = centre;
        return;
    }

    AddBevelSides(b);
    nummapbrushes++;
    e->num_brushes++;
}
