// A picture of the plain glTF page (index.html beside this script) in
// headless Chromium, for the tests that hold a generic viewer's view of an
// exported level against the level viewer's:
//
//   node tools/genericview/shot.mjs LEVEL.glb OUT.png
//
// Serves this folder and the level with tools/serve-viewer.mjs on a free
// port, opens the page with Playwright (playwright-core, pinned here, driving
// the CHROMIUM environment variable or the first "chromium" on PATH, with
// WebGL on SwiftShader as the viewer's test does), waits for its frame and
// takes a screenshot of the 640x360 canvas. Exit status 1, with the reason,
// when any step fails.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const kHere = path.dirname(fileURLToPath(import.meta.url));
const kServer = path.resolve(kHere, '../serve-viewer.mjs');
const kWidth = 640, kHeight = 360;
const kTimeoutMs = 120000;

class Stop extends Error {}

// The CHROMIUM environment variable, else the first chromium on PATH.
function FindChromium() {
    if (process.env.CHROMIUM)
        return process.env.CHROMIUM;
    const found = spawnSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'],
                            { encoding: 'utf8' }).stdout.trim();
    if (!found)
        throw new Stop('chromium is not installed (Debian package "chromium"; tools/install-deps.sh installs it), ' +
                       'or name it in the CHROMIUM environment variable');
    return found;
}

// The address the server prints on its first line.
function ServerAddress(server) {
    return new Promise((resolve, reject) => {
        readline.createInterface({ input: server.stdout }).once('line', (line) =>
            line.startsWith('viewer: ') ? resolve(line.slice(8)) : reject(new Stop(`${kServer} said "${line}"`)));
        server.on('error', (error) => reject(new Stop(`cannot start ${kServer}: ${error.message}`)));
        server.on('exit', (code) => reject(new Stop(`${kServer} stopped (status ${code})`)));
    });
}

async function Shoot(level, out, server) {
    if (!fs.existsSync(path.join(kHere, 'node_modules/three')))
        throw new Stop(`three.js is not installed: run tools/install-deps.sh (npm ci in ${kHere})`);
    const executablePath = FindChromium();
    const url = await ServerAddress(server);
    const browser = await chromium.launch({
        executablePath,
        args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
               '--disable-component-update', '--disable-sync', '--use-angle=swiftshader',
               '--enable-unsafe-swiftshader'],
    }).catch((error) => {
        throw new Stop(`cannot start ${executablePath}: ${error.message.split('\n')[0]}`);
    });
    try {
        const page = await browser.newPage({ viewport: { width: kWidth, height: kHeight }, deviceScaleFactor: 1 });
        page.on('console', (m) => {
            if (m.type() === 'error')
                process.stderr.write(`page console.error: ${m.text()}\n`);
        });
        page.on('pageerror', (e) => process.stderr.write(`page exception: ${e.message}\n`));
        await page.goto(url);
        await page.waitForFunction(() => document.body.dataset.frame || document.body.dataset.error,
                                   null, { timeout: kTimeoutMs });
        const error = await page.evaluate(() => document.body.dataset.error || '');
        if (error)
            throw new Stop(`the page reports: ${error}`);
        await page.locator('canvas').screenshot({ path: out });
        process.stdout.write(`wrote ${out}\n`);
    } finally {
        await browser.close();
    }
}

async function Main() {
    const [level, out] = process.argv.slice(2);
    if (!level || !out) {
        process.stderr.write('usage: node tools/genericview/shot.mjs LEVEL.glb OUT.png\n');
        process.exit(1);
    }
    const server = spawn(process.execPath, [kServer, kHere, level, '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let status = 0;
    try {
        await Shoot(level, out, server);
    } catch (error) {
        process.stderr.write(`genericview: ${error instanceof Stop ? error.message : error.stack}\n`);
        status = 1;
    }
    server.kill('SIGTERM');
    process.exit(status);
}

Main();
