// Pictures of the level viewer in headless Chromium, for the browser test:
// serves the level with tools/serve-viewer.sh, opens the viewer in its test
// mode (a 640x360 canvas drawn on demand), waits for the first frame and
// takes a screenshot of the canvas in each view the page's switches give.
//
//   node tools/viewershot.mjs LEVEL.glb OUTDIR [--script STEPS.json] [SIDE.lin] [SIDE.prt]
//
// Writes OUTDIR/lit.png (texture times lightmap, from the player start),
// OUTDIR/texture.png (light-map off), OUTDIR/lightmap.png (lightmap only),
// OUTDIR/style1.png (lit with light style slot 1, when the level has one) and
// OUTDIR/panel.txt (the level name and face count the page shows).
// With --script, it runs the steps of STEPS.json instead: an object
// { "params": "&more=url&parameters", "steps": [...] } whose steps are
// { "eval": EXPRESSION, "save": NAME } (the value, awaited, goes to
// OUTDIR/NAME.json), { "click": SELECTOR } (waits for the next frame) and
// { "shot": NAME } (draws a new frame, writes OUTDIR/NAME.png). Side files
// go to the server as tools/serve-viewer.sh takes them.
// Chromium is the CHROMIUM environment variable or the first "chromium" on
// PATH. Chromium is driven over the DevTools protocol on a pipe, with a new
// profile in OUTDIR and its temporary files in a new folder of the system's,
// both removed at the end.
// Exit status 1, with the reason, when any step fails.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const kWidth = 640, kHeight = 360;
const kWindowHeight = 640;  // room for the panel below the canvas
const kTimeoutMs = 120000;
const kCloseMs = 10000;  // for Chromium to close before it is killed
const kRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// A failure with its reason for the user; anything else is a fault here.
class Stop extends Error {}
function Fail(message) {
    throw new Stop(message);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What runs and must be ended, whichever way the run ends.
const running = { server: null, browser: null, cdp: null, profile: null, temporary: null };

function Exited(child) {
    return child.exitCode !== null || child.signalCode !== null;
}

function WaitExit(child, ms) {
    if (Exited(child))
        return Promise.resolve(true);
    return new Promise((resolve) => {
        const timer = setTimeout(() => resolve(false), ms);
        child.once('exit', () => {
            clearTimeout(timer);
            resolve(true);
        });
    });
}

// Chromium is asked to close, so its helper processes stop writing into the
// profile before it is removed; it is killed only when it does not.
async function Shutdown() {
    const { browser, cdp, server, profile, temporary } = running;
    if (browser && !Exited(browser)) {
        if (cdp)
            cdp.send('Browser.close').catch(() => {});
        if (!await WaitExit(browser, kCloseMs)) {
            browser.kill('SIGKILL');
            await WaitExit(browser, kCloseMs);
        }
    }
    if (server && !Exited(server)) {
        server.kill('SIGTERM');
        await WaitExit(server, kCloseMs);
    }
    for (const dir of [profile, temporary])
        if (dir)
            fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}

function FindChromium() {
    const named = process.env.CHROMIUM;
    const candidates = named ? [named] : (process.env.PATH || '').split(':').flatMap(
        (dir) => ['chromium', 'chromium-browser'].map((name) => path.join(dir || '.', name)));
    for (const candidate of candidates) {
        try {
            fs.accessSync(candidate, fs.constants.X_OK);
            return candidate;
        } catch {
            // not this one
        }
    }
    if (named)
        Fail(`CHROMIUM names "${named}", which is not a program`);
    Fail('chromium is not installed (Debian package "chromium"; tools/install-deps.sh installs it), ' +
         'or name it in the CHROMIUM environment variable');
}

// Starts the project's server on a free port; resolves to the address it prints.
function StartServer(level, sides) {
    const server = spawn('bash', [path.join(kRoot, 'tools/serve-viewer.sh'), level, ...sides, '0'],
                         { stdio: ['ignore', 'pipe', 'inherit'] });
    running.server = server;
    return new Promise((resolve, reject) => {
        let text = '';
        server.stdout.on('data', (chunk) => {
            text += chunk;
            const match = /^viewer: (\S+)$/m.exec(text);
            if (match)
                resolve(match[1]);
        });
        server.on('error', (error) => reject(new Stop(`cannot start tools/serve-viewer.sh: ${error.message}`)));
        server.on('exit', (code) => reject(new Stop(`tools/serve-viewer.sh stopped (status ${code})`)));
    });
}

// The DevTools protocol over --remote-debugging-pipe: JSON messages ended
// by NUL, written to the browser's fd 3 and read from its fd 4. When the
// browser goes, every open request fails with `gone`'s reason.
function Connect(browser, gone) {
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
                    reject(new Stop(`${method}: ${message.error.message}`));
                else
                    resolve(message.result);
            } else if (message.method) {
                for (const listener of listeners)
                    listener(message);
            }
        }
    });
    browser.on('exit', (code, signal) => {
        for (const { reject } of pending.values())
            reject(new Stop(gone(code ?? signal)));
        pending.clear();
    });
    browser.stdio[3].on('error', () => {});  // a closed pipe: the exit above says why
    return {
        send(method, params = {}, sessionId = undefined) {
            if (Exited(browser))
                return Promise.reject(new Stop(gone(browser.exitCode ?? browser.signalCode)));
            const id = next++;
            browser.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
            return new Promise((resolve, reject) => pending.set(id, { resolve, reject, method }));
        },
        listen(listener) {
            listeners.push(listener);
        },
    };
}

async function TakeShots(level, outdir, script, sides) {
    fs.mkdirSync(outdir, { recursive: true });
    const chromium = FindChromium();
    const url = await StartServer(level, sides);
    running.profile = fs.mkdtempSync(path.join(path.resolve(outdir), 'chromium-profile-'));
    // Chromium's own temporary files, its singleton socket among them, whose
    // path must stay within the 107 bytes of a socket address: not below
    // OUTDIR, which may lie deep.
    running.temporary = fs.mkdtempSync(path.join(os.tmpdir(), 'viewershot-'));
    const flags = [
        '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--user-data-dir=${running.profile}`,
        // WebGL without a GPU: ANGLE on SwiftShader, the software renderer Chromium ships.
        '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
        `--window-size=${kWidth},${kWindowHeight}`, '--hide-scrollbars', '--remote-debugging-pipe',
    ];
    // Chromium's sandbox refuses to start as root; only then is it turned off.
    if (process.geteuid() === 0)
        flags.push('--no-sandbox');
    const logPath = path.join(outdir, 'chromium.log');
    const log = fs.openSync(logPath, 'w');
    const browser = spawn(chromium, [...flags, 'about:blank'], {
        stdio: ['ignore', log, log, 'pipe', 'pipe'],
        env: { ...process.env, TMPDIR: running.temporary },
    });
    fs.closeSync(log);
    running.browser = browser;
    const started = new Promise((resolve, reject) => {
        browser.once('spawn', resolve);
        browser.once('error', (error) => reject(new Stop(`cannot start ${chromium}: ${error.message}`)));
    });
    await started;
    const cdp = Connect(browser, (status) => `chromium stopped (${status}); see ${logPath}`);
    running.cdp = cdp;

    const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
    const page = (method, params) => cdp.send(method, params, sessionId);
    cdp.listen((m) => {
        if (m.sessionId !== sessionId)
            return;
        if (m.method === 'Runtime.consoleAPICalled') {
            const text = m.params.args.map((a) => a.value ?? a.description).join(' ');
            process.stderr.write(`page console.${m.params.type}: ${text}\n`);
        } else if (m.method === 'Runtime.exceptionThrown') {
            const details = m.params.exceptionDetails;
            process.stderr.write(`page exception: ${details.exception?.description || details.text}\n`);
        }
    });
    await page('Runtime.enable');
    await page('Page.enable');
    await page('Emulation.setDeviceMetricsOverride',
               { width: kWidth, height: kWindowHeight, deviceScaleFactor: 1, mobile: false });
    await page('Page.navigate', { url: `${url}&test=1${script ? script.params || '' : ''}` });

    const evaluate = async (expression) => {
        const r = await page('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
        if (r.exceptionDetails)
            Fail(`${expression}: ${r.exceptionDetails.text}`);
        return r.result.value;
    };
    // Waits until the page has drawn more than `after` frames.
    const waitFrame = async (after) => {
        for (const start = Date.now(); Date.now() - start < kTimeoutMs; await sleep(100)) {
            const { frame, error } = JSON.parse(await evaluate(
                `JSON.stringify({ frame: document.body?.dataset.frame || '0',
                                  error: document.body?.dataset.error || '' })`));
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
    if (script)
        return RunScript(script, { evaluate, waitFrame, shoot, outdir, frame });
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
}

async function RunScript(script, { evaluate, waitFrame, shoot, outdir, frame }) {
    for (const [i, step] of (script.steps || []).entries()) {
        if (step.eval !== undefined) {
            const value = await evaluate(step.eval);
            if (step.save)
                fs.writeFileSync(path.join(outdir, `${step.save}.json`), JSON.stringify(value));
        } else if (step.click !== undefined) {
            if (!await evaluate(`!!document.querySelector(${JSON.stringify(step.click)})`))
                Fail(`step ${i + 1}: the viewer has no switch ${step.click}`);
            await evaluate(`document.querySelector(${JSON.stringify(step.click)}).click()`);
            frame = await waitFrame(frame);
        } else if (step.shot !== undefined) {
            await evaluate('window.viewerTest.Redraw()');
            frame = await waitFrame(frame);
            await shoot(step.shot);
        } else {
            Fail(`step ${i + 1} is none of eval, click and shot`);
        }
    }
}

// LEVEL OUTDIR [--script FILE] [SIDE...]
function ParseArguments(args) {
    const [level, outdir, ...rest] = args;
    let script = null;
    const sides = [];
    for (let i = 0; i < rest.length; i++) {
        if (rest[i] === '--script') {
            try {
                script = JSON.parse(fs.readFileSync(rest[++i] || '', 'utf8'));
            } catch (error) {
                Fail(`cannot read the script "${rest[i]}": ${error.message}`);
            }
        } else {
            sides.push(rest[i]);
        }
    }
    return { level, outdir, script, sides };
}

async function Main() {
    let status = 0;
    const timer = setTimeout(() => {
        process.stderr.write(`viewershot: no result within ${2 * kTimeoutMs / 1000} s\n`);
        Shutdown().finally(() => process.exit(1));
    }, 2 * kTimeoutMs);
    try {
        const { level, outdir, script, sides } = ParseArguments(process.argv.slice(2));
        if (!level || !outdir)
            Fail('usage: node tools/viewershot.mjs LEVEL.glb OUTDIR [--script STEPS.json] [SIDE.lin] [SIDE.prt]');
        await TakeShots(level, outdir, script, sides);
    } catch (error) {
        process.stderr.write(`viewershot: ${error instanceof Stop ? error.message : error.stack}\n`);
        status = 1;
    }
    await Shutdown();
    clearTimeout(timer);
    process.exit(status);
}

Main();
