// The level viewer: loads the .glb named by ?glb=, shades it texture times
// lightmap, and lets a person walk or orbit through it.
//
// URL parameters: glb=FILE (required); view=lit|lightmap|texture; slot=N;
// mode=walk|orbit; test=1 draws one 640x360 frame on demand only, with the
// panel below the canvas, and counts the frames drawn in body's data-frame
// (errors in data-error) so a browser test knows when to take its picture.
import * as THREE from 'three';
import { GLTFLoader } from 'three/addons/loaders/GLTFLoader.js';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { ApplyView, PrepareLevelMaterials, kViews } from './lightmaps.js';
import { CreateWalkControls } from './walk.js';

// The game's picture is bytes times bytes: no colour management anywhere.
THREE.ColorManagement.enabled = false;

const kHorizontalFov = 90;  // degrees, as lightshot's default view
const kTestSize = [640, 360];
// lightshot's background, so pictures of the two can be compared.
const kBackground = new THREE.Color(16 / 255, 16 / 255, 24 / 255);
const kOrbitDistance = 4;  // metres ahead of the eye when orbiting starts

const params = new URLSearchParams(location.search);
const testing = params.get('test') === '1';
const body = document.body;
const hud = {
    level: document.getElementById('level'),
    faces: document.getElementById('faces'),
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

// Where the player starts: the "info_player_start" node's eye and yaw from
// its extras, else the node itself looking along its own -Z, else the middle
// of the level.
function FindStart(root) {
    let node = null;
    root.traverse((o) => {
        if (!node && o.name.startsWith('info_player_start'))
            node = o;
    });
    root.updateMatrixWorld(true);
    if (node && Array.isArray(node.userData.eye) && node.userData.eye.length === 3) {
        const eye = new THREE.Vector3(...node.userData.eye);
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
}

function KeyDown(event) {
    if (event.ctrlKey || event.metaKey || event.altKey || !state.materials)
        return;
    if (event.code === 'KeyO')
        SetMode(state.mode === 'walk' ? 'orbit' : 'walk');
    else if (event.code === 'KeyV')
        SetView(kViews[(kViews.indexOf(state.view) + 1) % kViews.length], state.slot);
    else if (event.code === 'KeyR')
        GoToStart();
    else if (event.code === 'KeyH')
        document.getElementById('hud').hidden = !document.getElementById('hud').hidden;
    else if (/^Digit[1-4]$/.test(event.code)) {
        const slot = Number(event.code.slice(5)) - 1;
        if (slot < state.styles.length && (slot === 0 || Number.isInteger(state.styles[slot])))
            SetView(state.view, slot);
    }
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
    state.start = FindStart(root);
    BuildPanel(extras);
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
