#!/usr/bin/env python3
"""Writes the example level "The Keep" in both side syntaxes:

    examples/vorlak2/base/maps/keep.map      classic: shift, rotate, scale
    examples/vorlak2/base/maps/keep220.map   bracketed: "mapversion" 220, explicit axes

Both files describe the same brushes with the same texture projection, so
they compile to the same level. The maps are committed; run this script only
after changing the layout below.

Plan (top view, +x east, +y north, all floors at z 0):

    y 720 +--------------------------+---------------------------+
          |  CHAPEL  (160 high)      |  STORE  (128 high)        |
          |  spotlight on the altar, |  switchable lamp; other   |
          |  two lamp panels         |  light only through D3    |
    y 464 +-----[door + portal]------+-------------[    D3    ]--+
          |  COURTYARD (sky at 256)  W  GREAT HALL (192 high)    |
          |  sun, pool, phong column D1 blue floor, red east     |
          |                          |  wall, three point lights |
    y   0 +--------------------------+---------------------------+
         x 0                      x 448                      x 864
"""
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
MAPS = os.path.join(HERE, "vorlak2", "base", "maps")

# Contents a level designer sets on a side: detail solid.
DETAIL_SOLID = 0x8000000 | 0x1

# The compiler's base texture axes, first row wins a tie (row normal, s, t).
BASE_AXES = [
    ((0, 0, 1), (1, 0, 0), (0, -1, 0)),
    ((0, 0, -1), (1, 0, 0), (0, -1, 0)),
    ((1, 0, 0), (0, 1, 0), (0, 0, -1)),
    ((-1, 0, 0), (0, 1, 0), (0, 0, -1)),
    ((0, 1, 0), (1, 0, 0), (0, 0, -1)),
    ((0, -1, 0), (1, 0, 0), (0, 0, -1)),
]


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def base_axes(normal):
    best, row = 0.0, 0
    for i, (n, _, _) in enumerate(BASE_AXES):
        d = dot(n, normal)
        if d > best:
            best, row = d, i
    return BASE_AXES[row][1], BASE_AXES[row][2]


def num(v):
    return str(int(v)) if float(v).is_integer() else "%g" % v


class Side:
    def __init__(self, points, texture, contents=None):
        self.points = points      # three points, (p0 - p1) x (p2 - p1) points out of the brush
        self.texture = texture
        self.contents = contents  # explicit contents on the side's line, or None for the texture's

    def normal(self):
        p0, p1, p2 = self.points
        return cross(sub(p0, p1), sub(p2, p1))

    def text(self, bracketed):
        pts = " ".join("( %s )" % " ".join(num(c) for c in p) for p in self.points)
        if bracketed:
            n = self.normal()
            length = math.sqrt(dot(n, n))
            s, t = base_axes(tuple(c / length for c in n))
            tex = "[ %s 0 ] [ %s 0 ] 0 1 1" % (" ".join(map(num, s)), " ".join(map(num, t)))
        else:
            tex = "0 0 0 1 1"
        line = "%s %s %s" % (pts, self.texture, tex)
        if self.contents is not None:
            line += " %d 0 0" % self.contents
        return line


def box(x0, y0, z0, x1, y1, z1, texture, contents=None, faces=None):
    """An axis-aligned block; faces may give other textures per side ("-x", "+z", ...)."""
    faces = faces or {}
    lo, hi = (x0, y0, z0), (x1, y1, z1)
    # Per axis: the two in-plane axes whose cross product is the +axis normal.
    spans = {0: (1, 2), 1: (2, 0), 2: (0, 1)}
    sides = []
    for axis, name in ((0, "x"), (1, "y"), (2, "z")):
        u, v = spans[axis]
        for sign in (-1, 1):
            corner = list(lo)
            corner[axis] = hi[axis] if sign > 0 else lo[axis]
            a, b = (u, v) if sign > 0 else (v, u)
            p0 = list(corner)
            p0[a] = hi[a]
            p2 = list(corner)
            p2[b] = hi[b]
            tex = faces.get(("+" if sign > 0 else "-") + name, texture)
            sides.append(Side((tuple(p0), tuple(corner), tuple(p2)), tex, contents))
    return sides


def prism(cx, cy, radius, count, z0, z1, texture):
    """An upright column of count flat sides, corners snapped to the unit grid."""
    corners = []
    for k in range(count):
        a = 2 * math.pi * (k + 0.5) / count
        corners.append((round(cx + radius * math.cos(a)), round(cy + radius * math.sin(a))))
    sides = []
    for k in range(count):
        (ax, ay), (bx, by) = corners[k], corners[(k + 1) % count]
        sides.append(Side(((bx, by, z0), (ax, ay, z0), (ax, ay, z1)), texture))
    xs = [c[0] for c in corners]
    ys = [c[1] for c in corners]
    cap = box(min(xs), min(ys), z0, max(xs), max(ys), z1, texture)
    return sides + [cap[4], cap[5]]


# ---- The level ------------------------------------------------------------------

STONE, FLAGS, RED, BLUE = "keep/stone", "keep/flags", "keep/redwall", "keep/bluefloor"
PLASTER, SKY, LAMP, WATER = "keep/plaster", "keep/sky", "keep/lamp", "keep/water"
GLASS, DOOR, MARBLE, TRIM = "keep/glass", "keep/door", "keep/marble", "keep/trim"
ORIGIN, PORTAL = "common/origin", "common/areaportal"

TOP = 272  # outer walls rise above every roof


def world_brushes():
    """(comment, sides) in file order."""
    b = []
    add = lambda note, sides: b.append((note, sides))

    add("outer wall, south", box(-16, -16, -16, 864, 0, TOP, STONE))
    add("outer wall, north", box(-16, 704, -16, 864, 720, TOP, STONE))
    add("outer wall, west", box(-16, 0, -16, 0, 704, TOP, STONE))
    add("outer wall, east: red inside the great hall, the colour bleeds onto the floor",
        box(848, 0, -16, 864, 704, TOP, RED))

    # Courtyard: x 0..448, y 0..448, open to the sky at z 256.
    add("courtyard floor around the pool (thick, so it also walls the pool)",
        box(0, 0, -80, 448, 320, 0, FLAGS))
    add(None, box(0, 320, -80, 288, 416, 0, FLAGS))
    add(None, box(416, 320, -80, 448, 416, 0, FLAGS))
    add(None, box(0, 416, -80, 448, 448, 0, FLAGS))
    add("pool bottom", box(288, 320, -96, 416, 416, -80, TRIM))
    add("sky over the courtyard: sunlight enters here", box(0, 0, 256, 448, 448, TOP, SKY))
    add("column plinth and capital (the shaft is the func_group below)",
        box(88, 288, 0, 152, 352, 16, TRIM))
    add(None, box(88, 288, 208, 152, 352, 224, TRIM))

    # Wall between courtyard and great hall, x 448..464: a window and doorway D1.
    add("courtyard/hall wall, south of the window", box(448, 0, -16, 464, 48, TOP, STONE))
    add("  below the window", box(448, 48, -16, 464, 112, 48, STONE))
    add("  above the window", box(448, 48, 144, 464, 112, TOP, STONE))
    add("  between window and doorway", box(448, 112, -16, 464, 176, TOP, STONE))
    add("  threshold of doorway D1", box(448, 176, -16, 464, 272, 0, FLAGS))
    add("  lintel of doorway D1", box(448, 176, 128, 464, 272, TOP, STONE))
    add("  north of the doorway, up to the chapel corner", box(448, 272, -16, 464, 464, TOP, STONE))
    add("window pane: translucent glass, light passes through it",
        box(452, 48, 48, 460, 112, 144, GLASS))

    # Wall between courtyard and chapel, y 448..464, with doorway D2 (door + area portal).
    add("courtyard/chapel wall, west of the door", box(0, 448, -16, 192, 464, TOP, STONE))
    add("  east of the door", box(256, 448, -16, 448, 464, TOP, STONE))
    add("  threshold of doorway D2", box(192, 448, -16, 256, 464, 0, TRIM))
    add("  lintel of doorway D2", box(192, 448, 112, 256, 464, TOP, STONE))

    # Great hall: x 464..848, y 0..448, ceiling at 192.
    add("great hall floor: blue", box(464, 0, -16, 848, 448, 0, BLUE))
    add("great hall ceiling", box(464, 0, 192, 848, 448, 208, PLASTER))

    # Wall between great hall and store, y 448..464, with doorway D3 at its east end.
    add("hall/store wall, west of doorway D3", box(464, 448, -16, 672, 464, TOP, STONE))
    add("  east of the doorway", box(832, 448, -16, 848, 464, TOP, STONE))
    add("  threshold of doorway D3", box(672, 448, -16, 832, 464, 0, BLUE))
    add("  lintel of doorway D3", box(672, 448, 112, 832, 464, TOP, STONE))

    # Chapel: x 0..448, y 464..704, ceiling at 160.
    add("chapel floor", box(0, 464, -16, 448, 704, 0, BLUE))
    add("chapel ceiling", box(0, 464, 160, 448, 704, 176, PLASTER))
    add("two lamp panels under the chapel ceiling: light-emitting texture",
        box(64, 560, 152, 128, 624, 160, LAMP, faces={"+z": PLASTER}))
    add(None, box(320, 560, 152, 384, 624, 160, LAMP, faces={"+z": PLASTER}))
    add("altar: a detail brush (contents detail + solid on every side): it adds no visibility clusters",
        box(192, 640, 0, 256, 680, 40, TRIM, contents=DETAIL_SOLID))
    add("wall between chapel and store", box(448, 464, -16, 464, 704, TOP, STONE))

    # Store: x 464..848, y 464..704, ceiling at 128.
    add("store floor", box(464, 464, -16, 848, 704, 0, FLAGS))
    add("store ceiling", box(464, 464, 128, 848, 704, 144, PLASTER))
    return b


def water_brush():
    return box(288, 320, -80, 416, 416, -8, WATER)


def column_shaft():
    return prism(120, 320, 26, 12, 16, 208, MARBLE)


def door_brushes():
    return [("the door leaf", box(192, 452, 0, 256, 460, 112, DOOR)),
            ("origin brush: sets the door's \"origin\" to the centre of this block",
             box(192, 448, 0, 200, 464, 8, ORIGIN))]


def portal_brush():
    return box(192, 448, 0, 256, 464, 112, PORTAL)


# ---- Writing -------------------------------------------------------------------------


def write_brush(out, note, sides, bracketed, indent=""):
    if note:
        out.append("%s// %s" % (indent, note))
    out.append("{")
    out.extend(s.text(bracketed) for s in sides)
    out.append("}")


def entity(out, note, pairs, brushes=(), bracketed=False):
    if note:
        out.append("")
        for line in note.split("\n"):
            out.append("// " + line)
    out.append("{")
    for k, v in pairs:
        out.append('"%s" "%s"' % (k, v))
    for bnote, sides in brushes:
        write_brush(out, bnote, sides, bracketed)
    out.append("}")


def make_map(bracketed):
    out = []
    syntax = ("the bracketed side syntax: [ s axis, offset ] [ t axis, offset ] rotate scale scale"
              if bracketed else "the classic side syntax: shift s, shift t, rotate, scale s, scale t")
    out.append("// The Keep: the example level of hewmap and glowbake, written by examples/genmaps.py.")
    out.append("// This copy uses " + syntax + ".")
    out.append("// Sides: three points on the plane (seen from outside the brush they turn clockwise),")
    out.append("// the texture, its parameters and optionally contents, flags and value.")
    world = [("classname", "worldspawn")]
    if bracketed:
        world.append(("mapversion", "220"))
    world += [
        ("message", "The Keep"),
        # The sun travels towards north-east and down, 55 degrees above the horizon,
        # so the south and west courtyard walls throw shadows onto the floor.
        ("_sun_light", "200"),
        ("_sun_mangle", "60 -55"),
        ("_sun_color", "255 244 220"),
        ("_sun_diffuse", "40"),
    ]
    entity(out, "World: the sun is set by the _sun keys; the sky brush above the courtyard lets it in.",
           world, world_brushes(), bracketed)

    entity(out, "A curved column: its sides share one smoothing group, so glowbake shades it round.",
           [("classname", "func_group"), ("phongshading", "1")],
           [("twelve-sided shaft", column_shaft())], bracketed)
    entity(out, "Water in the courtyard pool (the texture carries the water contents).",
           [("classname", "func_group")], [(None, water_brush())], bracketed)
    entity(out, "Area portal in the chapel doorway: the door below closes it.",
           [("classname", "func_areaportal"), ("targetname", "chapel_portal")],
           [(None, portal_brush())], bracketed)
    entity(out, "The chapel door: rises when opened, its origin brush gives it an origin.",
           [("classname", "func_door"), ("angle", "-1"), ("speed", "80"), ("wait", "4"),
            ("target", "chapel_portal")], door_brushes(), bracketed)

    entity(out, "The player starts in the courtyard's south-west corner, looking north-east.",
           [("classname", "info_player_start"), ("origin", "64 64 24"), ("angle", "45")])

    entity(out, "Great hall lights, one per falloff. Linear (0): the light reaches \"light\" units.",
           [("classname", "light"), ("origin", "560 96 160"), ("light", "200"), ("_falloff", "0"),
            ("_color", "255 230 200")])
    entity(out, "Inverse distance (1): brightness light / distance.",
           [("classname", "light"), ("origin", "752 352 160"), ("light", "12000"), ("_falloff", "1")])
    entity(out, "Inverse square (2): brightness light / distance squared, by the red wall.",
           [("classname", "light"), ("origin", "800 64 120"), ("light", "900000"), ("_falloff", "2"),
            ("_color", "200 220 255")])

    entity(out, "Chapel spotlight, aimed by its target at the altar.",
           [("classname", "light"), ("origin", "224 520 150"), ("light", "300"), ("_cone", "18"),
            ("target", "altar_spot")])
    entity(out, None, [("classname", "info_null"), ("targetname", "altar_spot"), ("origin", "224 660 40")])

    entity(out, "Store lamp: it has a targetname, so it is switchable and gets a style of its own.\n"
           "Otherwise the store has only the light that comes in through doorway D3, most of it bounced.",
           [("classname", "light"), ("origin", "560 600 96"), ("light", "220"),
            ("targetname", "store_lamp")])
    return "\n".join(out) + "\n"


def main():
    os.makedirs(MAPS, exist_ok=True)
    for name, bracketed in (("keep.map", False), ("keep220.map", True)):
        with open(os.path.join(MAPS, name), "w", newline="\n") as f:
            f.write(make_map(bracketed))
        print("wrote", os.path.join(MAPS, name))


if __name__ == "__main__":
    main()
