// A static server for the level viewer: the files of viewer/ and one .glb,
// on 127.0.0.1 only, with nothing outside them reachable.
//
//   node tools/serve-viewer.mjs VIEWER_DIR LEVEL.glb [PORT]
//
// PORT 0 takes any free port. The address to open is printed as the first
// line, "viewer: http://127.0.0.1:PORT/?glb=NAME.glb", which scripts read.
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
};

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
function Resolve(root, level, levelName, rawPath) {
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

const [viewerArg, levelArg, portArg = '8000'] = process.argv.slice(2);
if (!viewerArg || !levelArg)
    Fail('usage: node tools/serve-viewer.mjs VIEWER_DIR LEVEL.glb [PORT]');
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

const server = http.createServer((request, response) => {
    if (request.method !== 'GET' && request.method !== 'HEAD')
        return Reply(response, 405, 'only GET and HEAD');
    const rawPath = (request.url || '').split('?')[0];
    const file = Resolve(root, level, levelName, rawPath);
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
    const address = `http://127.0.0.1:${server.address().port}/?glb=${encodeURIComponent(levelName)}`;
    process.stdout.write(`viewer: ${address}\n`);
});
for (const signal of ['SIGINT', 'SIGTERM'])
    process.on(signal, () => process.exit(0));
