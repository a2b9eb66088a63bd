// A plain glTF page, standing in for any three.js-based viewer: the file as
// GLTFLoader loads it with its defaults, drawn by a renderer with its
// defaults (sRGB output, no tone mapping), lit only by the file's own lights.
// Nothing here knows of lightmaps. It draws one 640x360 frame from the
// player start and counts it in body's data-frame (errors in data-error).
//
// URL parameter: glb=FILE.
import * as THREE from 'three';
import { GLTFLoader } from 'three/addons/loaders/GLTFLoader.js';

const kSize = [640, 360];
const kHorizontalFov = 90;  // degrees, as the level viewer's
// The level viewer's background, seen only through gaps in the level.
const kBackground = new THREE.Color().setRGB(16 / 255, 16 / 255, 24 / 255, THREE.SRGBColorSpace);

function ShowError(message) {
    document.body.dataset.error = message;
    console.error(message);
}

// The eye and facing of the "info_player_start" node's extras (the export's
// contract); glTF's +Y is up and a yaw of 0 looks along +X.
function PlacePlayerStart(root, camera) {
    let start = null;
    root.traverse((o) => {
        if (!start && o.name.startsWith('info_player_start'))
            start = o;
    });
    const eye = start && start.userData.eye;
    if (!Array.isArray(eye) || eye.length !== 3)
        throw new Error('the file has no info_player_start node with an eye');
    const yaw = THREE.MathUtils.degToRad(Number(start.userData.yaw) || 0);
    camera.position.set(...eye);
    camera.lookAt(camera.position.clone().add(new THREE.Vector3(Math.cos(yaw), 0, -Math.sin(yaw))));
}

async function Start() {
    const file = new URLSearchParams(location.search).get('glb');
    const renderer = new THREE.WebGLRenderer({ preserveDrawingBuffer: true });
    renderer.setPixelRatio(1);
    renderer.setSize(...kSize);
    document.body.append(renderer.domElement);
    const camera = new THREE.PerspectiveCamera(60, kSize[0] / kSize[1], 0.02, 20000);
    const half = THREE.MathUtils.degToRad(kHorizontalFov / 2);
    camera.fov = THREE.MathUtils.radToDeg(2 * Math.atan(Math.tan(half) / camera.aspect));
    camera.updateProjectionMatrix();
    const scene = new THREE.Scene();
    scene.background = kBackground;
    let gltf;
    try {
        gltf = await new GLTFLoader().loadAsync(file);
    } catch (error) {
        ShowError(`cannot load ${file}: ${error.message || error}`);
        return;
    }
    scene.add(gltf.scene);
    try {
        PlacePlayerStart(gltf.scene, camera);
    } catch (error) {
        ShowError(`${file}: ${error.message}`);
        return;
    }
    requestAnimationFrame(() => {
        renderer.render(scene, camera);
        document.body.dataset.frame = '1';
    });
}

Start().catch((error) => ShowError(String(error.stack || error)));
