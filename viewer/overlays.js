// The designer's overlays: the leak trail of a .lin file as a bright line
// with its two ends marked, and the portals of a .prt file as outlines, those
// between two clusters of the current row in a colour of their own.
import * as THREE from 'three';
import { GltfPoint, RowHas } from './culling.js';

export const kTrailColour = new THREE.Color(1, 0.1, 0.9);
const kOutsideEndColour = new THREE.Color(1, 1, 0);  // where the trail leaves the level
const kEntityEndColour = new THREE.Color(0, 1, 1);   // the entity whose flood leaked
const kPortalInRowColour = new THREE.Color(0.2, 1, 0.2);
const kPortalColour = new THREE.Color(0.35, 0.45, 1);
const kEndMarkerPixels = 11;
// Drawn after the level and through it: a trail runs through walls.
const kOverlayOrder = 10;

function Numbers(words, what) {
    const values = words.map(Number);
    if (values.some((v) => !Number.isFinite(v)))
        throw new Error(`${what}: "${words.join(' ')}" is not a list of numbers`);
    return values;
}

// The points of a leak trail: one "x y z" line each, in game units.
export function ParseLeakTrail(text) {
    const points = [];
    text.split(/\r?\n/).forEach((line, i) => {
        const words = line.trim().split(/\s+/).filter(Boolean);
        if (!words.length)
            return;
        if (words.length !== 3)
            throw new Error(`line ${i + 1}: "${line.trim()}" is not three coordinates`);
        points.push(Numbers(words, `line ${i + 1}`));
    });
    if (points.length < 2)
        throw new Error(`${points.length} point(s): a trail has at least two`);
    return points;
}

// The portals of a portal file: { clusters, portals: [{ clusters: [a, b], points }] }.
export function ParsePortals(text) {
    const lines = text.split(/\r?\n/);
    if ((lines[0] || '').trim() !== 'PRT1')
        throw new Error('the first line is not PRT1');
    const clusters = Number(lines[1]), count = Number(lines[2]);
    if (!Number.isInteger(clusters) || clusters < 0 || !Number.isInteger(count) || count < 0)
        throw new Error('lines 2 and 3 are not the cluster and portal counts');
    const portals = [];
    for (let i = 3; i < lines.length && portals.length < count; i++) {
        const line = lines[i].trim();
        if (!line)
            continue;
        const m = /^(\d+)\s+(-?\d+)\s+(-?\d+)\s+(.*)$/.exec(line);
        const groups = m ? [...m[4].matchAll(/\(\s*([^()]*?)\s*\)/g)] : [];
        if (!m || groups.length !== Number(m[1]) || groups.length < 3)
            throw new Error(`line ${i + 1}: not a portal (point count, two clusters, the points)`);
        const points = groups.map((g) => {
            const words = g[1].split(/\s+/);
            if (words.length !== 3)
                throw new Error(`line ${i + 1}: a point of ${words.length} coordinates`);
            return Numbers(words, `line ${i + 1}`);
        });
        portals.push({ clusters: [Number(m[2]), Number(m[3])], points });
    }
    if (portals.length !== count)
        throw new Error(`${portals.length} portal lines, the header says ${count}`);
    return { clusters, portals };
}

function OverlayMaterial(colour, points) {
    const options = { color: colour, depthTest: false, depthWrite: false, transparent: true };
    return points ? new THREE.PointsMaterial({ ...options, size: kEndMarkerPixels, sizeAttenuation: false })
                  : new THREE.LineBasicMaterial(options);
}

export function BuildTrail(points) {
    const group = new THREE.Group();
    group.name = 'leak trail';
    const line = new THREE.Line(new THREE.BufferGeometry().setFromPoints(points.map(GltfPoint)),
                                OverlayMaterial(kTrailColour, false));
    group.add(line);
    for (const [p, colour] of [[points[0], kOutsideEndColour], [points[points.length - 1], kEntityEndColour]]) {
        const end = new THREE.Points(new THREE.BufferGeometry().setFromPoints([GltfPoint(p)]),
                                     OverlayMaterial(colour, true));
        group.add(end);
    }
    group.traverse((o) => { o.renderOrder = kOverlayOrder; o.frustumCulled = false; });
    return group;
}

// Outlines of every portal, regrouped whenever the row changes.
export class PortalOverlay {
    constructor(file) {
        this.file = file;
        this.group = new THREE.Group();
        this.group.name = 'portals';
        this.inRow = 0;
        this.count = 0;  // polygons outlined
        this.row = undefined;
    }

    // Edges of the portals for which keep(portal) holds, as line segments.
    Outlines(keep, colour) {
        const positions = [];
        for (const portal of this.file.portals) {
            if (!keep(portal))
                continue;
            this.count++;
            const points = portal.points.map(GltfPoint);
            points.forEach((p, i) => {
                const q = points[(i + 1) % points.length];
                positions.push(p.x, p.y, p.z, q.x, q.y, q.z);
            });
        }
        const geometry = new THREE.BufferGeometry();
        geometry.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
        const lines = new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ color: colour }));
        lines.renderOrder = kOverlayOrder;
        lines.frustumCulled = false;
        return lines;
    }

    // row: the current visible row, or null when none applies.
    Update(row) {
        if (row === this.row)
            return;
        this.row = row;
        for (const child of [...this.group.children]) {
            child.geometry.dispose();
            child.material.dispose();
            this.group.remove(child);
        }
        const both = (p) => !!row && RowHas(row, p.clusters[0]) && RowHas(row, p.clusters[1]);
        this.inRow = this.file.portals.filter(both).length;
        this.count = 0;
        this.group.add(this.Outlines((p) => !both(p), kPortalColour));
        this.group.add(this.Outlines(both, kPortalInRowColour));
    }
}
