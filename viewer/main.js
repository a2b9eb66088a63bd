// The level viewer: loads the .glb named by ?glb=, shades it texture times
// lightmap, and lets a person walk or orbit through it.
//
// URL parameters: glb=FILE (required); lin=FILE and prt=FILE, the leak trail
// and portal file to overlay; view=lit|lightmap|texture; slot=N;
// mode=walk|orbit; cull=0|1, trail=0|1, portals=0|1 set those switches;
// test=1 draws one 640x360 frame on demand only, with the panel below the
// canvas, counts the frames drawn in body's data-frame (errors in
// data-error) so a browser test knows when to take its picture, and gives
// the test its hooks in window.viewerTest.
import * as THREE from 'three';
import { GLTFLoader } from 'three/addons/loaders/GLTFLoader.js';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { ApplyView, PrepareLevelMaterials, kViews } from './lightmaps.js';
import { CreateWalkControls } from './walk.js';
import { Culler, GamePoint, GltfPoint, LoadLevelTree, RowCount } from './culling.js';
import { BuildTrail, ParseLeakTrail, ParsePortals, PortalOverlay } from './overlays.js';

// The game's picture is bytes times bytes: no colour management anywhere.
THREE.ColorManagement.enabled = false;

const kHorizontalFov = 90;  // degrees, as lightshot's default view
const kTestSize = [640, 360];
// lightshot's background, so pictures of the two can be compared.
const kBackground = new THREE.Color(16 / 255, 16 / 255, 24 / 255);
const kOrbitDistance = 4;  // metres ahead of the eye when orbiting starts
// The game sets the player down with its origin this many units above the
// floor, the bottom of the player's box.
const kOriginAboveFloor = 24;
// The export's eye lies this far above the start when its file gives none.
const kEyeAboveOrigin = 40;

const params = new URLSearchParams(location.search);
const testing = params.get('test') === '1';
const body = document.body;
const hud = {
    level: document.getElementById('level'),
    faces: document.getElementById('faces'),
    cull: document.getElementById('cull'),
    overlays: document.getElementById('overlays'),
    styles: document.getElementById('styles'),
    error: document.getElementById('error'),
};
if (testing)
    body.classList.add('test');

function ShowError(message) {
    hud.error.textContent = message;
    body.dataset.error = message;
    console.error(message);
}

let renderer;
try {
    renderer = new THREE.WebGLRenderer({ antialias: !testing, preserveDrawingBuffer: testing });
} catch (error) {
    hud.level.textContent = 'No WebGL';
    ShowError(`This browser gives no WebGL context: ${error.message || error}`);
    throw error;
}
renderer.outputColorSpace = THREE.LinearSRGBColorSpace;
renderer.toneMapping = THREE.NoToneMapping;
renderer.setPixelRatio(testing ? 1 : window.devicePixelRatio);
body.prepend(renderer.domElement);

const scene = new THREE.Scene();
scene.background = kBackground;
const camera = new THREE.PerspectiveCamera(60, 16 / 9, 0.02, 20000);

// Nothing is drawn before the level is loaded and its view applied, so the
// first frame counted is already the finished picture.
let ready = false, frames = 0, framePending = false;
function DrawFrame() {
    framePending = false;
    if (state.mode === 'orbit')
        orbit.update();
    UpdateCulling();
    renderer.render(scene, camera);
    body.dataset.frame = String(++frames);
}
function RequestFrame() {
    if (ready && !framePending) {
        framePending = true;
        requestAnimationFrame(DrawFrame);
    }
}

// Fits the canvas to the window (or the test size) with a fixed horizontal
// field of view, as lightshot sets its camera.
function Resize() {
    const [w, h] = testing ? kTestSize : [window.innerWidth, window.innerHeight];
    renderer.setSize(w, h);
    camera.aspect = w / h;
    const half = THREE.MathUtils.degToRad(kHorizontalFov / 2);
    camera.fov = THREE.MathUtils.radToDeg(2 * Math.atan(Math.tan(half) / camera.aspect));
    camera.updateProjectionMatrix();
    RequestFrame();
}

const state = {
    mode: params.get('mode') === 'orbit' ? 'orbit' : 'walk',
    view: kViews.includes(params.get('view')) ? params.get('view') : 'lit',
    slot: Number.parseInt(params.get('slot') || '0', 10) || 0,
    styles: [0],
    start: null,  // { eye, forward } in the scene's coordinates
    materials: null,
    parser: null,
    tree: null,  // the level's node tree, leaves and rows (culling.js)
    culler: null,
    cull: { on: params.get('cull') !== '0', locked: false, lockedCluster: -1, key: undefined, info: {} },
    trail: null,  // the leak trail's group, when a .lin was given
    portals: null,  // PortalOverlay, when a .prt was given
    show: { trail: params.get('trail') !== '0', portals: params.get('portals') === '1' },
};

const orbit = new OrbitControls(camera, renderer.domElement);
orbit.enabled = false;
orbit.addEventListener('change', RequestFrame);
const walk = CreateWalkControls(camera, renderer.domElement, RequestFrame, () => state.mode === 'walk');

// Direction of a yaw in degrees, the level's way (0 along +X, 90 along +Y,
// Z up), in glTF's axes (level X is glTF X, level Y is glTF -Z).
function YawDirection(yaw) {
    const r = THREE.MathUtils.degToRad(yaw);
    return new THREE.Vector3(Math.cos(r), 0, -Math.sin(r));
}

// Where the game puts the player: on the floor below the start, found by the
// node tree, with the eye as high above the player's origin as the export's
// eye lies above the start. Without a tree or a floor, the export's eye.
function StandOnFloor(node, eye) {
    if (!state.tree)
        return eye;
    const origin = GamePoint(node.getWorldPosition(new THREE.Vector3()));
    const floor = state.tree.FloorBelow(origin);
    if (floor === null)
        return eye;
    const above = eye ? GamePoint(eye)[2] - origin[2] : kEyeAboveOrigin;
    return GltfPoint([origin[0], origin[1], floor + kOriginAboveFloor + above]);
}

// Where the player starts: the "info_player_start" node's eye and yaw from
// its extras, stood on the floor, else the node itself looking along its own
// -Z, else the middle of the level.
function FindStart(root) {
    let node = null;
    root.traverse((o) => {
        if (!node && o.name.startsWith('info_player_start'))
            node = o;
    });
    root.updateMatrixWorld(true);
    if (node && Array.isArray(node.userData.eye) && node.userData.eye.length === 3) {
        const eye = StandOnFloor(node, new THREE.Vector3(...node.userData.eye));
        return { eye, forward: YawDirection(Number(node.userData.yaw) || 0) };
    }
    if (node) {
        const eye = node.getWorldPosition(new THREE.Vector3());
        return { eye, forward: node.getWorldDirection(new THREE.Vector3()).negate() };
    }
    const box = new THREE.Box3().setFromObject(root);
    return { eye: box.getCenter(new THREE.Vector3()), forward: new THREE.Vector3(1, 0, 0) };
}

function GoToStart() {
    const { eye, forward } = state.start;
    camera.position.copy(eye);
    camera.up.set(0, 1, 0);
    camera.lookAt(eye.clone().add(forward));
    if (state.mode === 'orbit')
        orbit.target.copy(eye).addScaledVector(forward, kOrbitDistance);
    RequestFrame();
}

function SetMode(mode) {
    state.mode = mode;
    walk.enabled = mode === 'walk';
    orbit.enabled = mode === 'orbit';
    if (mode === 'orbit') {
        const forward = camera.getWorldDirection(new THREE.Vector3());
        orbit.target.copy(camera.position).addScaledVector(forward, kOrbitDistance);
    }
    UpdateButtons();
    RequestFrame();
}

async function SetView(view, slot) {
    state.view = view;
    state.slot = slot;
    UpdateButtons();
    try {
        await ApplyView(state.materials, state.parser, state.styles, view, slot);
    } catch (error) {
        ShowError(`cannot switch to style slot ${slot}: ${error.message || error}`);
    }
    RequestFrame();
}

function UpdateButtons() {
    for (const b of document.querySelectorAll('[data-mode]'))
        b.classList.toggle('on', b.dataset.mode === state.mode);
    for (const b of document.querySelectorAll('[data-view]'))
        b.classList.toggle('on', b.dataset.view === state.view);
    for (const b of document.querySelectorAll('[data-slot]'))
        b.classList.toggle('on', Number(b.dataset.slot) === state.slot);
    const on = { cull: state.cull.on, lock: state.cull.locked, trail: state.show.trail, portals: state.show.portals };
    for (const b of document.querySelectorAll('[data-switch]'))
        b.classList.toggle('on', on[b.dataset.switch]);
}

// ---- Culling and overlays -------------------------------------------------------

// Finds the camera's leaf, takes the row of its cluster (or the locked one),
// draws what that row lets the game draw and says so in the panel. The index
// buffers are rewritten only when the row in use changes.
function UpdateCulling() {
    const tree = state.tree, c = state.cull;
    const info = { leaf: -1, cluster: -1, area: -1, rowCluster: -1, visibleClusters: -1,
                   clusters: tree ? tree.clusters : 0, total: state.culler ? state.culler.totalFaces : 0,
                   drawn: 0, reason: '', locked: c.locked };
    let row = null;
    if (!tree) {
        info.reason = 'this file carries no node tree';
    } else {
        info.leaf = tree.LeafAt(GamePoint(camera.position));
        const leaf = info.leaf >= 0 ? tree.Leaf(info.leaf) : null;
        if (leaf) {
            info.contents = leaf.contents;
            info.cluster = leaf.cluster;
            info.area = leaf.area;
        }
        info.rowCluster = c.locked ? c.lockedCluster : info.cluster;
        if (!tree.clusters)
            info.reason = 'no visibility rows in this level';
        else if (!leaf && !c.locked)
            info.reason = 'the node tree is damaged here';
        else if (info.rowCluster < 0)
            info.reason = c.locked ? 'the row was locked inside solid' : 'inside solid';
        else if (!(row = tree.Row(info.rowCluster)))
            info.reason = `the row of cluster ${info.rowCluster} cannot be read`;
        if (row)
            info.visibleClusters = RowCount(row, tree.clusters);
    }
    const applied = c.on ? row : null;
    if (!c.on && !info.reason)
        info.reason = 'culling off';
    const key = applied ? info.rowCluster : 'all';
    if (state.culler && key !== c.key) {
        state.culler.Apply(applied);
        c.key = key;
    }
    info.drawn = state.culler ? state.culler.drawn : 0;
    if (state.portals) {
        state.portals.Update(row);
        info.portals = state.portals.count;
        info.portalsInRow = state.portals.inRow;
    }
    c.info = info;
    ShowCulling(info);
}

function ShowCulling(info) {
    const where = info.leaf < 0 ? 'no leaf' : `leaf ${info.leaf} · cluster ${info.cluster} · area ${info.area}`;
    const locked = info.locked ? ` (row locked at cluster ${info.rowCluster})` : '';
    const seen = info.visibleClusters >= 0 ? ` · ${info.visibleClusters} of ${info.clusters} clusters visible${locked}`
                                           : locked;
    const drawn = info.reason ? `all ${info.total} faces drawn: ${info.reason}`
                              : `${info.drawn} of ${info.total} faces drawn`;
    hud.cull.textContent = `${where}${seen} · ${drawn}`;
}

function SetSwitch(name, on) {
    if (name === 'cull') {
        state.cull.on = on;
    } else if (name === 'lock') {
        state.cull.locked = on;
        state.cull.lockedCluster = on ? state.cull.info.cluster : -1;
    } else if (name === 'trail' && state.trail) {
        state.show.trail = on;
        state.trail.visible = on;
    } else if (name === 'portals' && state.portals) {
        state.show.portals = on;
        state.portals.group.visible = on;
    }
    UpdateButtons();
    UpdateCulling();
    RequestFrame();
}

function SwitchIsOn(name) {
    return { cull: state.cull.on, lock: state.cull.locked, trail: state.show.trail, portals: state.show.portals }[name];
}

// The world mesh's three.js meshes by glTF primitive index.
function WorldPrimitives(root, parser) {
    let world = null;
    root.traverse((o) => {
        if (!world && o.name === 'worldspawn')
            world = o;
    });
    const primitives = [];
    if (world)
        world.traverse((o) => {
            const at = o.isMesh ? parser.associations.get(o) : null;
            if (at && Number.isInteger(at.primitives))
                primitives[at.primitives] = o;
        });
    return primitives;
}

// A side file named in the address, read as text; failures go to the panel
// (the level is still worth seeing without its overlay).
async function LoadSideFile(param, what, parse) {
    const file = params.get(param);
    if (!file)
        return null;
    try {
        const response = await fetch(file);
        if (!response.ok)
            throw new Error(`${response.status} ${response.statusText}`);
        return parse(await response.text());
    } catch (error) {
        const note = document.createElement('div');
        note.textContent = `${what} ${file}: ${error.message || error}`;
        hud.overlays.append(note);
        return null;
    }
}

async function LoadOverlays() {
    const trail = await LoadSideFile('lin', 'leak trail', ParseLeakTrail);
    if (trail) {
        state.trail = BuildTrail(trail);
        state.trail.visible = state.show.trail;
        state.trail.userData.points = trail;
        scene.add(state.trail);
    }
    const portals = await LoadSideFile('prt', 'portal file', ParsePortals);
    if (portals) {
        state.portals = new PortalOverlay(portals);
        state.portals.group.visible = state.show.portals;
        scene.add(state.portals.group);
    }
    for (const b of document.querySelectorAll('[data-switch]'))
        b.disabled = (b.dataset.switch === 'trail' && !state.trail) || (b.dataset.switch === 'portals' && !state.portals);
}

function BuildPanel(extras) {
    const name = typeof extras.level === 'string' ? extras.level : params.get('glb');
    hud.level.textContent = name;
    hud.faces.textContent = Number.isInteger(extras.faces) ? `${extras.faces} faces` : '';
    document.title = `${name} — level viewer`;
    state.styles.forEach((image, slot) => {
        const b = document.createElement('button');
        b.dataset.slot = String(slot);
        b.textContent = String(slot);
        b.disabled = slot > 0 && !Number.isInteger(image);
        b.addEventListener('click', () => SetView(state.view, slot));
        hud.styles.append(b);
    });
    for (const b of document.querySelectorAll('[data-mode]'))
        b.addEventListener('click', () => SetMode(b.dataset.mode));
    for (const b of document.querySelectorAll('[data-view]'))
        b.addEventListener('click', () => SetView(b.dataset.view, state.slot));
    document.getElementById('start').addEventListener('click', GoToStart);
    for (const b of document.querySelectorAll('[data-switch]'))
        b.addEventListener('click', () => SetSwitch(b.dataset.switch, !SwitchIsOn(b.dataset.switch)));
}

const kSwitchKeys = { KeyK: 'cull', KeyL: 'lock', KeyT: 'trail', KeyP: 'portals' };

function KeyDown(event) {
    if (event.ctrlKey || event.metaKey || event.altKey || !state.materials)
        return;
    if (event.code === 'KeyO')
        SetMode(state.mode === 'walk' ? 'orbit' : 'walk');
    else if (event.code === 'KeyV')
        SetView(kViews[(kViews.indexOf(state.view) + 1) % kViews.length], state.slot);
    else if (event.code === 'KeyR')
        GoToStart();
    else if (event.code in kSwitchKeys)
        SetSwitch(kSwitchKeys[event.code], !SwitchIsOn(kSwitchKeys[event.code]));
    else if (event.code === 'KeyH')
        document.getElementById('hud').hidden = !document.getElementById('hud').hidden;
    else if (/^Digit[1-4]$/.test(event.code)) {
        const slot = Number(event.code.slice(5)) - 1;
        if (slot < state.styles.length && (slot === 0 || Number.isInteger(state.styles[slot])))
            SetView(state.view, slot);
    }
}

// ---- Hooks of the browser test ------------------------------------------------

// Looks from a game point along a yaw and pitch in degrees, the level's way.
function LookFrom(eye, yaw, pitch = 0) {
    const p = THREE.MathUtils.degToRad(pitch);
    const forward = YawDirection(yaw).multiplyScalar(Math.cos(p));
    forward.y = Math.sin(p);
    camera.position.copy(GltfPoint(eye));
    camera.up.set(0, 1, 0);
    camera.lookAt(camera.position.clone().add(forward));
    camera.updateMatrixWorld(true);
    UpdateCulling();
    RequestFrame();
}

function TestHooks() {
    const [w, h] = kTestSize;
    const Panel = () => ({ ...state.cull.info, text: hud.cull.textContent });
    const Picture = (target, pixels) => {
        renderer.setRenderTarget(target);
        renderer.render(scene, camera);
        renderer.readRenderTargetPixels(target, 0, 0, w, h, pixels);
        renderer.setRenderTarget(null);
    };
    return {
        Panel,
        Start: () => GamePoint(state.start.eye),
        Redraw: () => {
            framePending = false;
            RequestFrame();
        },
        SetCamera: (eye, yaw, pitch) => {
            LookFrom(eye, yaw, pitch);
            return Panel();
        },
        // For each sample { eye, yaw, pitch }: the panel with culling on and
        // the number of pixels of the culled picture whose colour differs by
        // more than `tolerance` in a channel from the unculled one's.
        CompareCulled: (samples, tolerance) => {
            const target = new THREE.WebGLRenderTarget(w, h);
            const culled = new Uint8Array(w * h * 4), all = new Uint8Array(w * h * 4);
            const on = state.cull.on;
            const results = samples.map(({ eye, yaw, pitch }) => {
                state.cull.on = true;
                LookFrom(eye, yaw, pitch);
                const panel = Panel();
                Picture(target, culled);
                state.cull.on = false;
                UpdateCulling();
                Picture(target, all);
                let differing = 0;
                for (let i = 0; i < culled.length; i += 4)
                    for (let k = 0; k < 3; k++)
                        if (Math.abs(culled[i + k] - all[i + k]) > tolerance) {
                            differing++;
                            break;
                        }
                return { panel, differing, pixels: w * h };
            });
            target.dispose();
            state.cull.on = on;
            UpdateCulling();
            RequestFrame();
            return results;
        },
        // The world face under each canvas pixel [x, y] (every face drawn), or
        // -1 for none, with the hit's distance in game units.
        FacesAt: (pixels) => {
            const on = state.cull.on;
            state.cull.on = false;
            UpdateCulling();
            const meshes = state.culler ? state.culler.primitives.filter(Boolean).map((p) => p.mesh) : [];
            const ray = new THREE.Raycaster();
            const hits = pixels.map(([x, y]) => {
                ray.setFromCamera(new THREE.Vector2((x + 0.5) / w * 2 - 1, 1 - (y + 0.5) / h * 2), camera);
                const hit = ray.intersectObjects(meshes, false)[0];
                return hit ? { face: state.culler.FaceOfTriangle(hit.object, hit.faceIndex),
                               distance: hit.distance / 0.0254 } : { face: -1, distance: -1 };
            });
            state.cull.on = on;
            UpdateCulling();
            return hits;
        },
    };
}

async function Start() {
    const file = params.get('glb');
    if (!file) {
        hud.level.textContent = 'No level';
        ShowError('Open this page with ?glb=LEVEL.glb (tools/serve-viewer.sh prints the address).');
        return;
    }
    let gltf;
    try {
        gltf = await new GLTFLoader().loadAsync(file);
    } catch (error) {
        hud.level.textContent = file;
        ShowError(`cannot load ${file}: ${error.message || error}`);
        return;
    }
    const root = gltf.scene;
    const extras = root.userData || {};
    state.styles = Array.isArray(extras.styles) && extras.styles.length ? extras.styles : [0];
    if (state.slot < 0 || state.slot >= state.styles.length)
        state.slot = 0;
    state.parser = gltf.parser;
    state.materials = PrepareLevelMaterials(root);
    scene.add(root);
    try {
        state.tree = await LoadLevelTree(gltf.parser, extras.culling);
    } catch (error) {
        ShowError(`cannot read the culling tables of ${file}: ${error.message || error}`);
        return;
    }
    if (state.tree)
        state.culler = new Culler(state.tree, WorldPrimitives(root, gltf.parser),
                                  Number.isInteger(extras.faces) ? extras.faces : state.tree.numWorldFaces);
    state.start = FindStart(root);
    BuildPanel(extras);
    await LoadOverlays();
    if (testing)
        window.viewerTest = TestHooks();
    if (!testing) {
        window.addEventListener('resize', Resize);
        window.addEventListener('keydown', KeyDown);
    }
    Resize();
    SetMode(state.mode);
    GoToStart();
    await SetView(state.view, state.slot);
    ready = true;
    RequestFrame();
}

Start();
