// Pictures of the level viewer in headless Chromium, for the browser test:
// serves the level with tools/serve-viewer.sh, opens the viewer in its test
// mode (a 640x360 canvas drawn on demand), waits for the first frame and
// takes a screenshot of the canvas in each view the page's switches give.
//
//   node tools/viewershot.mjs LEVEL.glb OUTDIR
//
// Writes OUTDIR/lit.png (texture times lightmap, from the player start),
// OUTDIR/texture.png (light-map off), OUTDIR/lightmap.png (lightmap only),
// OUTDIR/style1.png (lit with light style slot 1, when the level has one) and
// OUTDIR/panel.txt (the level name and face count the page shows).
// Chromium is the CHROMIUM environment variable or the first "chromium" on
// PATH. Chromium is driven over the DevTools protocol on a pipe, with a new
// profile in OUTDIR that is removed at the end.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const kWidth = 640, kHeight = 360;
const kWindowHeight = 640;  // room for the panel below the canvas
const kTimeoutMs = 120000;
const kRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const children = [];
let profile = null;  // Chromium's profile folder while it runs
function Fail(message) {
    process.stderr.write(`viewershot: ${message}\n`);
    for (const child of children)
        child.kill('SIGKILL');
    if (profile)
        fs.rmSync(profile, { recursive: true, force: true, maxRetries: 3 });
    process.exit(1);
}

function FindChromium() {
    if (process.env.CHROMIUM) {
        try {
            fs.accessSync(process.env.CHROMIUM, fs.constants.X_OK);
        } catch {
            Fail(`CHROMIUM names "${process.env.CHROMIUM}", which is not a program`);
        }
        return process.env.CHROMIUM;
    }
    for (const dir of (process.env.PATH || '').split(':')) {
        for (const name of ['chromium', 'chromium-browser']) {
            const candidate = path.join(dir || '.', name);
            try {
                fs.accessSync(candidate, fs.constants.X_OK);
                return candidate;
            } catch {
                // not here
            }
        }
    }
    Fail('chromium is not installed (Debian package "chromium"; tools/install-deps.sh installs it), ' +
         'or name it in the CHROMIUM environment variable');
}

// Starts the project's server on a free port; resolves to the address it prints.
function StartServer(level) {
    const server = spawn('bash', [path.join(kRoot, 'tools/serve-viewer.sh'), level, '0'],
                         { stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(server);
    server.on('error', (error) => Fail(`cannot start tools/serve-viewer.sh: ${error.message}`));
    return new Promise((resolve, reject) => {
        let text = '';
        server.stdout.on('data', (chunk) => {
            text += chunk;
            const match = /^viewer: (\S+)$/m.exec(text);
            if (match)
                resolve(match[1]);
        });
        server.on('exit', (code) => reject(new Error(`tools/serve-viewer.sh stopped (status ${code})`)));
    });
}

// The DevTools protocol over --remote-debugging-pipe: JSON messages ended
// by NUL, written to the browser's fd 3 and read from its fd 4.
function Connect(browser) {
    const pending = new Map();
    const listeners = [];
    let next = 1, buffer = '';
    browser.stdio[4].on('data', (chunk) => {
        buffer += chunk.toString('utf8');
        let end;
        while ((end = buffer.indexOf('\0')) >= 0) {
            const message = JSON.parse(buffer.slice(0, end));
            buffer = buffer.slice(end + 1);
            if (message.id && pending.has(message.id)) {
                const { resolve, reject, method } = pending.get(message.id);
                pending.delete(message.id);
                if (message.error)
                    reject(new Error(`${method}: ${message.error.message}`));
                else
                    resolve(message.result);
            } else if (message.method) {
                for (const listener of listeners)
                    listener(message);
            }
        }
    });
    return {
        send(method, params = {}, sessionId = undefined) {
            const id = next++;
            browser.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
            return new Promise((resolve, reject) => pending.set(id, { resolve, reject, method }));
        },
        listen(listener) {
            listeners.push(listener);
        },
    };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function Main() {
    const [level, outdir] = process.argv.slice(2);
    if (!level || !outdir)
        Fail('usage: node tools/viewershot.mjs LEVEL.glb OUTDIR');
    fs.mkdirSync(outdir, { recursive: true });
    const chromium = FindChromium();
    const url = await StartServer(level);
    profile = fs.mkdtempSync(path.join(path.resolve(outdir), 'chromium-profile-'));
    const flags = [
        '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
        // WebGL without a GPU: ANGLE on SwiftShader, the software renderer Chromium ships.
        '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
        `--window-size=${kWidth},${kWindowHeight}`, '--hide-scrollbars', '--remote-debugging-pipe',
    ];
    // Chromium's sandbox refuses to start as root; only then is it turned off.
    if (process.geteuid() === 0)
        flags.push('--no-sandbox');
    const log = fs.openSync(path.join(outdir, 'chromium.log'), 'w');
    const browser = spawn(chromium, [...flags, 'about:blank'], { stdio: ['ignore', log, log, 'pipe', 'pipe'] });
    children.push(browser);
    browser.on('error', (error) => Fail(`cannot start ${chromium}: ${error.message}`));
    browser.on('exit', (code) => Fail(`chromium stopped (status ${code}); see ${path.join(outdir, 'chromium.log')}`));
    const cdp = Connect(browser);

    const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
    const page = (method, params) => cdp.send(method, params, sessionId);
    cdp.listen((m) => {
        if (m.sessionId !== sessionId)
            return;
        if (m.method === 'Runtime.consoleAPICalled')
            process.stderr.write(`page console.${m.params.type}: ${m.params.args.map((a) => a.value ?? a.description).join(' ')}\n`);
        else if (m.method === 'Runtime.exceptionThrown')
            process.stderr.write(`page exception: ${m.params.exceptionDetails.exception?.description || m.params.exceptionDetails.text}\n`);
    });
    await page('Runtime.enable');
    await page('Page.enable');
    await page('Emulation.setDeviceMetricsOverride',
               { width: kWidth, height: kWindowHeight, deviceScaleFactor: 1, mobile: false });
    await page('Page.navigate', { url: `${url}&test=1` });

    const evaluate = async (expression) => {
        const r = await page('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
        if (r.exceptionDetails)
            throw new Error(`${expression}: ${r.exceptionDetails.text}`);
        return r.result.value;
    };
    const frameCount = async () => {
        const s = await evaluate(`JSON.stringify({ frame: document.body?.dataset.frame || '0',
                                                   error: document.body?.dataset.error || '' })`);
        return JSON.parse(s);
    };
    // Waits until the page has drawn more than `after` frames.
    const waitFrame = async (after) => {
        for (const start = Date.now(); Date.now() - start < kTimeoutMs; await sleep(100)) {
            const { frame, error } = await frameCount();
            if (error)
                Fail(`the viewer reports: ${error}`);
            if (Number(frame) > after)
                return Number(frame);
        }
        Fail(`no frame drawn within ${kTimeoutMs / 1000} s`);
    };
    const shoot = async (name) => {
        const { data } = await page('Page.captureScreenshot', {
            format: 'png', clip: { x: 0, y: 0, width: kWidth, height: kHeight, scale: 1 }, captureBeyondViewport: false,
        });
        fs.writeFileSync(path.join(outdir, `${name}.png`), Buffer.from(data, 'base64'));
        process.stdout.write(`wrote ${path.join(outdir, name + '.png')}\n`);
    };

    let frame = await waitFrame(0);
    await shoot('lit');
    const panel = await evaluate(`document.getElementById('level').textContent + '\\n' +
                                  document.getElementById('faces').textContent + '\\n'`);
    fs.writeFileSync(path.join(outdir, 'panel.txt'), panel);
    // Each switch is clicked as a person would, and waited for: one new frame.
    const click = async (selector) => {
        if (!await evaluate(`!!document.querySelector('${selector}')`))
            Fail(`the viewer has no switch ${selector}`);
        await evaluate(`document.querySelector('${selector}').click()`);
        frame = await waitFrame(frame);
    };
    for (const view of ['texture', 'lightmap']) {
        await click(`[data-view="${view}"]`);
        await shoot(view);
    }
    await click('[data-view="lit"]');
    if (await evaluate(`!!document.querySelector('[data-slot="1"]:not([disabled])')`)) {
        await click('[data-slot="1"]');
        await shoot('style1');
    } else {
        process.stdout.write('the level has no light style slot 1: no style1.png\n');
    }

    browser.removeAllListeners('exit');
    await cdp.send('Browser.close').catch(() => {});
    await new Promise((resolve) => {
        const timer = setTimeout(() => { browser.kill('SIGKILL'); resolve(); }, 10000);
        browser.on('exit', () => { clearTimeout(timer); resolve(); });
    });
    children[0].kill('SIGTERM');
    fs.rmSync(profile, { recursive: true, force: true });
}

setTimeout(() => Fail(`no result within ${2 * kTimeoutMs / 1000} s`), 2 * kTimeoutMs).unref();
Main().catch((error) => Fail(error.message || String(error)));
