// Walking through the level: mouse look under pointer lock, W A S D along
// the ground, Space and C straight up and down, Shift to go faster. No
// collision: a designer wants to reach every corner, walls included.
import { PointerLockControls } from 'three/addons/controls/PointerLockControls.js';

const kSpeed = 4;  // metres per second
const kFastFactor = 3;

const kKeys = {
    KeyW: 'forward', ArrowUp: 'forward', KeyS: 'back', ArrowDown: 'back',
    KeyA: 'left', ArrowLeft: 'left', KeyD: 'right', ArrowRight: 'right',
    Space: 'up', KeyC: 'down',
};

// Calls onMove whenever the camera moved; `active` says whether walking is
// the mode in use.
export function CreateWalkControls(camera, canvas, onMove, active) {
    const look = new PointerLockControls(camera, canvas);
    const held = new Set();
    let fast = false, last = 0, running = false;

    function Step(time) {
        const seconds = last ? Math.min(0.1, (time - last) / 1000) : 0;
        last = time;
        if (!held.size || !active()) {
            running = false;
            last = 0;
            return;
        }
        const d = kSpeed * (fast ? kFastFactor : 1) * seconds;
        const along = (a, b) => (held.has(a) ? 1 : 0) - (held.has(b) ? 1 : 0);
        look.moveForward(d * along('forward', 'back'));
        look.moveRight(d * along('right', 'left'));
        camera.position.y += d * along('up', 'down');
        onMove();
        requestAnimationFrame(Step);
    }

    function KeyChange(event, down) {
        fast = event.shiftKey;
        const what = kKeys[event.code];
        if (!what || !active())
            return;
        event.preventDefault();
        if (down)
            held.add(what);
        else
            held.delete(what);
        if (down && !running) {
            running = true;
            requestAnimationFrame(Step);
        }
    }

    window.addEventListener('keydown', (e) => KeyChange(e, true));
    window.addEventListener('keyup', (e) => KeyChange(e, false));
    window.addEventListener('blur', () => held.clear());
    canvas.addEventListener('click', () => {
        if (active())
            look.lock();
    });
    look.addEventListener('change', onMove);
    return {
        set enabled(on) {
            look.enabled = on;
            if (!on) {
                held.clear();
                if (look.isLocked)
                    look.unlock();
            }
        },
    };
}
