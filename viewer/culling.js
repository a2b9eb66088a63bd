// Culling as the game culls: the camera's leaf by the level's node tree, the
// visible row of its cluster, and only the world faces that leaves of visible
// clusters list (faces of brush models always). The tables come from the
// scene's extras "culling", written by levelgltf.
import * as THREE from 'three';

const kMetresPerUnit = 0.0254;
const kContentsSolid = 1;
// Far enough below any start to pass the deepest level the format can hold.
const kTraceDepth = 65536;
// Compiled trees stay far shallower; a damaged one stops the trace here
// rather than overflow the stack, as the lighter's line test does.
const kMaxTreeDepth = 1024;

// glTF metres to game units and back: glTF (x, y, z) is game (x, -z, y).
export function GamePoint(v) {
    return [v.x / kMetresPerUnit, -v.z / kMetresPerUnit, v.y / kMetresPerUnit];
}
export function GltfPoint(p) {
    return new THREE.Vector3(p[0] * kMetresPerUnit, p[2] * kMetresPerUnit, -p[1] * kMetresPerUnit);
}

async function Table(parser, culling, key, Type) {
    if (!Number.isInteger(culling[key]))
        return new Type(0);
    const bytes = await parser.getDependency('bufferView', culling[key]);
    return new Type(bytes, 0, Math.floor(bytes.byteLength / Type.BYTES_PER_ELEMENT));
}

// The level's tree, leaves and rows; null when the file carries none.
export async function LoadLevelTree(parser, culling) {
    if (!culling || typeof culling !== 'object')
        return null;
    const tree = new LevelTree({
        planes: await Table(parser, culling, 'planes', Float32Array),
        nodes: await Table(parser, culling, 'nodes', Int32Array),
        leaves: await Table(parser, culling, 'leaves', Int32Array),
        leafFaces: await Table(parser, culling, 'leafFaces', Uint32Array),
        faceSpans: await Table(parser, culling, 'faceSpans', Int32Array),
        visibility: await Table(parser, culling, 'visibility', Uint8Array),
        clusters: Number.isInteger(culling.clusters) ? culling.clusters : 0,
        worldFaces: Array.isArray(culling.worldFaces) ? culling.worldFaces : [0, 0],
    });
    return tree.numNodes ? tree : null;
}

const f = Math.fround;

export class LevelTree {
    constructor(t) {
        Object.assign(this, t);
        this.numNodes = Math.floor(t.nodes.length / 3);
        this.numLeaves = Math.floor(t.leaves.length / 5);
        this.numPlanes = Math.floor(t.planes.length / 4);
        this.firstWorldFace = t.worldFaces[0] | 0;
        this.numWorldFaces = Math.floor(t.faceSpans.length / 3);
        this.rowBytes = (this.clusters + 7) >> 3;
        this.view = new DataView(t.visibility.buffer, t.visibility.byteOffset, t.visibility.byteLength);
        this.lastRow = { cluster: -1, row: null };
    }

    // Distance of a point from a node's plane in single precision, as the
    // game's tools reckon it, so points near a plane go the same way.
    PlaneDistance(node, p) {
        const plane = this.nodes[node * 3];
        if (plane < 0 || plane >= this.numPlanes)
            return NaN;
        const q = this.planes.subarray(plane * 4, plane * 4 + 4);
        return f(f(f(f(q[0] * f(p[0])) + f(q[1] * f(p[1]))) + f(q[2] * f(p[2]))) - q[3]);
    }

    // The leaf holding a game point (on a plane: the back side), or -1 when
    // the tree is damaged on the way.
    LeafAt(p) {
        let n = 0;
        for (let steps = 0; n >= 0; steps++) {
            if (n >= this.numNodes || steps > this.numNodes)
                return -1;
            const d = this.PlaneDistance(n, p);
            if (Number.isNaN(d))
                return -1;
            n = this.nodes[n * 3 + (d > 0 ? 1 : 2)];
        }
        const leaf = -1 - n;
        return leaf < this.numLeaves ? leaf : -1;
    }

    Leaf(leaf) {
        const l = this.leaves.subarray(leaf * 5, leaf * 5 + 5);
        return { contents: l[0], cluster: l[1], area: l[2], first: l[3], count: l[4] };
    }

    // The first point of the segment a to b inside a solid leaf, as a fraction
    // of the way, or Infinity when it stays open.
    FirstSolid(a, b, node = 0, t0 = 0, t1 = 1, depth = 0) {
        if (node < 0) {
            const leaf = -1 - node;
            return leaf < this.numLeaves && (this.leaves[leaf * 5] & kContentsSolid) ? t0 : Infinity;
        }
        if (node >= this.numNodes || depth > kMaxTreeDepth)
            return Infinity;
        const at = (t) => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t];
        const d0 = this.PlaneDistance(node, at(t0)), d1 = this.PlaneDistance(node, at(t1));
        if (Number.isNaN(d0) || Number.isNaN(d1))
            return Infinity;
        const front = this.nodes[node * 3 + 1], back = this.nodes[node * 3 + 2];
        if (d0 > 0 && d1 > 0)
            return this.FirstSolid(a, b, front, t0, t1, depth + 1);
        if (d0 <= 0 && d1 <= 0)
            return this.FirstSolid(a, b, back, t0, t1, depth + 1);
        const tm = t0 + (t1 - t0) * (d0 / (d0 - d1));
        const [near, far] = d0 > 0 ? [front, back] : [back, front];
        const hit = this.FirstSolid(a, b, near, t0, tm, depth + 1);
        return hit !== Infinity ? hit : this.FirstSolid(a, b, far, tm, t1, depth + 1);
    }

    // The height of the floor straight below a game point, or null when the
    // point is in solid or nothing solid lies below it.
    FloorBelow(p) {
        const leaf = this.LeafAt(p);
        if (leaf < 0 || (this.Leaf(leaf).contents & kContentsSolid))
            return null;
        const below = [p[0], p[1], p[2] - kTraceDepth];
        const t = this.FirstSolid(p, below);
        return t === Infinity ? null : p[2] - kTraceDepth * t;
    }

    // The expanded visible row of a cluster, or null when the level has no
    // rows or this one cannot be read. The last one is kept: the camera asks
    // for the same row frame after frame.
    Row(cluster) {
        if (cluster !== this.lastRow.cluster)
            this.lastRow = { cluster, row: this.ExpandRow(cluster) };
        return this.lastRow.row;
    }

    ExpandRow(cluster) {
        const v = this.view;
        if (!this.clusters || cluster < 0 || cluster >= this.clusters || v.byteLength < 4 + 8 * this.clusters)
            return null;
        let at = v.getInt32(4 + 8 * cluster, true);
        if (at < 0 || at >= v.byteLength)
            return null;
        const row = new Uint8Array(this.rowBytes);
        for (let out = 0; out < row.length;) {
            if (at >= v.byteLength)
                return null;
            const byte = v.getUint8(at++);
            if (byte) {
                row[out++] = byte;
                continue;
            }
            if (at >= v.byteLength)
                return null;
            const run = v.getUint8(at++);
            if (!run)
                return null;
            out += run;  // the row starts zeroed; a run past its end is clipped
        }
        return row;
    }
}

export function RowHas(row, cluster) {
    return cluster >= 0 && (cluster >> 3) < row.length && (row[cluster >> 3] & (1 << (cluster & 7))) !== 0;
}

export function RowCount(row, clusters) {
    let n = 0;
    for (let c = 0; c < clusters; c++)
        if (RowHas(row, c))
            n++;
    return n;
}

// Draws only the visible world faces by rewriting the index buffers of the
// world mesh's primitives; the original indices are kept to restore them.
export class Culler {
    // primitives: the world mesh's three.js meshes by glTF primitive index.
    constructor(tree, primitives, totalFaces) {
        this.tree = tree;
        this.totalFaces = totalFaces;
        this.primitives = primitives.map((mesh) => {
            const index = mesh && mesh.geometry.index;
            return index ? { mesh, index, original: index.array.slice() } : null;
        });
        this.visible = new Uint8Array(tree.numWorldFaces);
        this.drawn = totalFaces;
    }

    // Faces of brush models and faces the world mesh does not hold are always drawn.
    get alwaysDrawn() {
        return this.totalFaces - this.tree.numWorldFaces;
    }

    // row null draws everything; returns the faces drawn.
    Apply(row) {
        const t = this.tree;
        this.visible.fill(row ? 0 : 1);
        if (row) {
            for (let leaf = 0; leaf < t.numLeaves; leaf++) {
                const { cluster, first, count } = t.Leaf(leaf);
                if (!RowHas(row, cluster))
                    continue;
                for (let i = first; i < first + count && i < t.leafFaces.length; i++) {
                    const face = t.leafFaces[i] - t.firstWorldFace;
                    if (face >= 0 && face < t.numWorldFaces)
                        this.visible[face] = 1;
                }
            }
        }
        const ends = this.primitives.map(() => 0);
        let drawn = this.alwaysDrawn;
        for (let face = 0; face < t.numWorldFaces; face++) {
            if (!this.visible[face])
                continue;
            drawn++;
            const p = this.primitives[t.faceSpans[face * 3]];
            const first = t.faceSpans[face * 3 + 1], count = t.faceSpans[face * 3 + 2];
            if (!p || first < 0 || count < 0 || first + count > p.original.length)
                continue;
            const k = t.faceSpans[face * 3];
            p.index.array.set(p.original.subarray(first, first + count), ends[k]);
            ends[k] += count;
        }
        this.primitives.forEach((p, k) => {
            if (!p)
                return;
            if (!row)
                p.index.array.set(p.original);
            p.mesh.geometry.setDrawRange(0, row ? ends[k] : Infinity);
            p.index.needsUpdate = true;
        });
        this.drawn = drawn;
        return drawn;
    }

    // The world face a ray hit on primitive mesh `mesh` at triangle `triangle`, or -1.
    FaceOfTriangle(mesh, triangle) {
        const k = this.primitives.findIndex((p) => p && p.mesh === mesh);
        if (k < 0)
            return -1;
        const t = this.tree, first = triangle * 3;
        for (let face = 0; face < t.numWorldFaces; face++)
            if (t.faceSpans[face * 3] === k && first >= t.faceSpans[face * 3 + 1] &&
                first < t.faceSpans[face * 3 + 1] + t.faceSpans[face * 3 + 2])
                return face + t.firstWorldFace;
        return -1;
    }
}
