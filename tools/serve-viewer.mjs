// A static server for the level viewer: the files of viewer/, one .glb and
// its leak trail (.lin) and portal file (.prt), on 127.0.0.1 only, with
// nothing outside them reachable.
//
//   node tools/serve-viewer.mjs VIEWER_DIR LEVEL.glb [PORT [SIDE.lin] [SIDE.prt]]
//
// PORT 0 takes any free port. A .lin or .prt not named is taken from beside
// the level (same name) when one lies there. The address to open is printed
// as the first line, "viewer: http://127.0.0.1:PORT/?glb=NAME.glb", with
// "&lin=NAME.lin" and "&prt=NAME.prt" when those are served; scripts read it.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const kTypes = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.json': 'application/json',
    '.glb': 'model/gltf-binary',
    '.png': 'image/png',
    '.lin': 'text/plain; charset=utf-8',
    '.prt': 'text/plain; charset=utf-8',
};
const kSideKinds = ['.lin', '.prt'];

function Fail(message) {
    process.stderr.write(`serve-viewer: ${message}\n`);
    process.exit(1);
}

function Reply(response, status, text) {
    response.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' });
    response.end(text + '\n');
}

// The served file for a request path, or null. Every ".." or "." segment,
// backslash and NUL is refused before the path is joined, and the real path
// (symbolic links followed) must still lie inside the viewer folder.
function Resolve(root, level, levelName, sides, rawPath) {
    let decoded;
    try {
        decoded = decodeURIComponent(rawPath);
    } catch {
        return null;
    }
    if (!decoded.startsWith('/') || decoded.includes('\0') || decoded.includes('\\'))
        return null;
    const segments = decoded.split('/').slice(1);
    if (segments.some((s) => s === '..' || s === '.'))
        return null;
    if (segments.length === 1 && segments[0] === levelName)
        return level;
    if (segments.length === 1 && sides.has(segments[0]))
        return sides.get(segments[0]);
    const relative = segments.join('/') || 'index.html';
    let real;
    try {
        real = fs.realpathSync(path.join(root, relative));
    } catch {
        return null;
    }
    if (!real.startsWith(root + path.sep))
        return null;
    return real;
}

const [viewerArg, levelArg, portArg = '8000', ...sideArgs] = process.argv.slice(2);
if (!viewerArg || !levelArg)
    Fail('usage: node tools/serve-viewer.mjs VIEWER_DIR LEVEL.glb [PORT [SIDE.lin] [SIDE.prt]]');
const port = Number(portArg);
if (!Number.isInteger(port) || port < 0 || port > 65535)
    Fail(`"${portArg}" is not a port number (0 to 65535)`);
let root, level;
try {
    root = fs.realpathSync(viewerArg);
} catch {
    Fail(`no viewer folder "${viewerArg}"`);
}
try {
    level = fs.realpathSync(levelArg);
} catch {
    Fail(`cannot read "${levelArg}"`);
}
if (!fs.statSync(level).isFile() || path.extname(level).toLowerCase() !== '.glb')
    Fail(`"${levelArg}" is not a .glb file`);
const levelName = path.basename(level);

// Side files by the name they are served under: those named, then those
// beside the level for the kinds not named.
const sides = new Map(), sideParams = [];
function AddSide(file, kind) {
    const name = path.basename(file);
    if (name === levelName || sides.has(name))
        Fail(`"${file}" would be served under the name of another file`);
    sides.set(name, file);
    sideParams.push(`&${kind.slice(1)}=${encodeURIComponent(name)}`);
}
const named = new Set();
for (const arg of sideArgs) {
    const kind = path.extname(arg).toLowerCase();
    if (!kSideKinds.includes(kind))
        Fail(`"${arg}" is not a .lin or .prt file`);
    if (named.has(kind))
        Fail(`two ${kind} files named`);
    let file;
    try {
        file = fs.realpathSync(arg);
    } catch {
        Fail(`cannot read "${arg}"`);
    }
    if (!fs.statSync(file).isFile())
        Fail(`"${arg}" is not a file`);
    named.add(kind);
    AddSide(file, kind);
}
for (const kind of kSideKinds) {
    const beside = level.slice(0, -path.extname(level).length) + kind;
    if (!named.has(kind) && fs.existsSync(beside) && fs.statSync(beside).isFile())
        AddSide(fs.realpathSync(beside), kind);
}

const server = http.createServer((request, response) => {
    if (request.method !== 'GET' && request.method !== 'HEAD')
        return Reply(response, 405, 'only GET and HEAD');
    const rawPath = (request.url || '').split('?')[0];
    const file = Resolve(root, level, levelName, sides, rawPath);
    if (!file)
        return Reply(response, 404, 'not found');
    fs.stat(file, (error, stat) => {
        if (error || !stat.isFile())
            return Reply(response, 404, 'not found');
        response.writeHead(200, {
            'Content-Type': kTypes[path.extname(file).toLowerCase()] || 'application/octet-stream',
            'Content-Length': stat.size,
            // A level exported again must show on the next reload.
            'Cache-Control': 'no-store',
        });
        if (request.method === 'HEAD')
            return response.end();
        fs.createReadStream(file).on('error', () => response.destroy()).pipe(response);
    });
});
server.on('error', (error) => Fail(`cannot listen on 127.0.0.1:${port}: ${error.message}`));
server.listen(port, '127.0.0.1', () => {
    const address = `http://127.0.0.1:${server.address().port}/?glb=${encodeURIComponent(levelName)}` +
                    sideParams.join('');
    process.stdout.write(`viewer: ${address}\n`);
});
for (const signal of ['SIGINT', 'SIGTERM'])
    process.on(signal, () => process.exit(0));
