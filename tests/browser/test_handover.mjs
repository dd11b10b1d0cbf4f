// The page in Debian's Chromium plays on while a new server process takes over from the running one
// over --handover-socket: the same WebSocket carries on (never closed, none opened anew), frames keep
// coming, the player stands where it stood and the keys steer it through the new process. With
// MAZESERVER_WORKERS=N the server is a crew, and SIGHUP to its first process replaces each worker.
//
//   node tests/browser/test_handover.mjs <mazeserver> <artifact-dir>
//
// Run inside a private network namespace (the port is fixed). Prints one PASS/FAIL line per check
// and exits non-zero if any failed. The artifact dir receives both processes' logs.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
    DIRS, ORIGIN, PORT, brief, drawn, launchchromium, mkchecks, moveandstop, roomier, sample, sleep, startserver, stopserver,
    waitfor, waitport,
} from './harness.mjs';

const DEADLINE_MS = 90000; // a hung browser or server must not stall CI

const [serverbin, artdir] = process.argv.slice(2);
if (!serverbin || !artdir) {
    console.error('usage: node test_handover.mjs <mazeserver> <artifact-dir>');
    process.exit(2);
}
fs.mkdirSync(artdir, { recursive: true });
const sockdir = fs.mkdtempSync(path.join(os.tmpdir(), 'mazehandover-'));
const sock = path.join(sockdir, 'handover.sock');
const userdata = fs.mkdtempSync(path.join(os.tmpdir(), 'mazepage-'));
const oldlog = path.join(artdir, 'server.log');
const newlog = path.join(artdir, 'server-new.log');

let server = null;
let old = null;
let context = null;

const deadline = setTimeout(() => {
    console.log(`FAIL whole run: not finished after ${DEADLINE_MS / 1000} s`);
    for (const p of [server, old]) if (p) p.kill('SIGKILL');
    process.exit(1);
}, DEADLINE_MS);
deadline.unref();

let page;
const { check, finish } = mkchecks(artdir, () => page);
const pageerrors = [];
const sockets = []; // every WebSocket the page opened: its url, whether it closed, its frames' arrival times

// The log is written by the server's own sink, a moment after the event; poll it.
async function waitlog(logpath, what, ms) {
    for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(40)) {
        const m = fs.readFileSync(logpath, 'latin1').match(what);
        if (m) return m;
    }
    throw new Error(`no ${what} in ${path.basename(logpath)} within ${ms} ms`);
}

// `since`: from this offset of the log on.
function count(logpath, what, since = 0) {
    return fs.readFileSync(logpath, 'latin1').slice(since).split(what).length - 1;
}

const crew = Number(process.env.MAZESERVER_WORKERS || 0);

// Walks the player with an arrow key held along whichever of the two ways has the room, then stops it.
async function steer(...dirs) {
    const dir = roomier(await sample(page), ...dirs);
    return moveandstop(page, dir, () => page.keyboard.down(DIRS[dir].arrow), () => page.keyboard.up(DIRS[dir].arrow));
}

try {
    // The fewest log lines: the upgrades are then easy to count, and the new process must log none.
    const args = ['--quiet-log', '--handover-socket', sock];
    server = startserver(serverbin, oldlog, args);
    await check('server accepts and listens for a handover', async () => {
        await waitport(server);
        await waitlog(oldlog, `Listening for a handover on ${sock}`, 3000);
    });

    await check('Chromium starts', async () => {
        ({ context, page } = await launchchromium(userdata, { viewport: { width: 800, height: 900 } }));
        page.setDefaultTimeout(10000);
        page.on('pageerror', e => pageerrors.push(e.message));
        page.on('console', m => { if (m.type() === 'error') pageerrors.push(`console: ${m.text()}`); });
        page.on('websocket', w => {
            const s = { url: w.url(), closed: false, at: [] };
            sockets.push(s);
            w.on('close', () => { s.closed = true; });
            w.on('framereceived', () => s.at.push(Date.now()));
        });
        return context.browser()?.version();
    });

    let joined;
    await check('page joins and plays over one WebSocket', async () => {
        await page.goto(`${ORIGIN}/`, { timeout: 10000 });
        joined = await waitfor(page, 'playing with a few frames', s => s.state === 'playing' && s.frames >= 3, 10000);
        if (sockets.length !== 1 || !sockets[0].url.startsWith(`ws://127.0.0.1:${PORT}/`))
            throw new Error(`WebSockets: ${JSON.stringify(sockets.map(s => s.url))}`);
        if (count(oldlog, 'Client key') !== 1) throw new Error(`${count(oldlog, 'Client key')} upgrades logged`);
        return `pid ${joined.pid}, ${joined.tail}`;
    });

    await check('held arrow key moves the player, release stops it', () => steer('right', 'left'));

    let before, served;
    // A crew's successors log where its first process does: what they said comes after `mark`.
    let mark = 0;
    const upgradesnew = () => (crew ? count(oldlog, 'Client key', mark) : count(newlog, 'Client key'));
    if (crew) await check('SIGHUP to the first process hands every worker to a new process', async () => {
        before = await waitfor(page, 'a frame at rest', s => s.vx === 0 && s.vy === 0, 2000);
        mark = fs.statSync(oldlog).size;
        server.kill('SIGHUP');
        const done = await waitlog(oldlog, new RegExp(`Reload: ${crew} of ${crew} workers handed over`), 15000);
        served = Date.now();
        const moved = fs.readFileSync(oldlog, 'latin1').slice(mark).match(/Handed over to process \d+: [^\n]*/g);
        if (server.exitCode !== null) throw new Error('the first process ended');
        return `${done[0]}: ${moved.join(' | ')}`;
    });
    else await check('a new process takes over and the old one exits 0', async () => {
        before = await waitfor(page, 'a frame at rest', s => s.vx === 0 && s.vy === 0, 2000);
        old = server;
        server = startserver(serverbin, newlog, ['--take-over', sock, ...args]);
        await waitlog(newlog, 'Serving in place of the old process', 5000);
        served = Date.now();
        const how = await Promise.race([old.exited, sleep(5000).then(() => 'still running after 5 s')]);
        if (how !== 0) throw new Error(`the old process ended with ${how}`);
        const moved = await waitlog(oldlog, new RegExp(`Handed over to process ${server.pid}: [^\\n]*`), 2000);
        await waitlog(newlog, `Listening for a handover on ${sock}`, 2000);
        return moved[0];
    });

    await check('the page plays on over the same WebSocket, where it stood', async () => {
        const same = () => {
            if (sockets[0].closed) throw new Error('the WebSocket closed');
            if (sockets.length !== 1) throw new Error(`${sockets.length} WebSockets opened`);
        };
        const after = await waitfor(page, '5 more frames', s => { same(); return s.frames >= before.frames + 5; }, 3000);
        // Frames the browser saw arrive after the old process had gone, on the socket it always had.
        const fresh = () => sockets[0].at.filter(t => t > served).length;
        const later = await waitfor(page, 'frames from the new process', () => { same(); return fresh() >= 5; }, 3000);
        if (upgradesnew()) throw new Error(`the new process upgraded ${upgradesnew()} connection(s)`);
        for (const s of [after, later])
            if (s.state !== 'playing' || s.pid !== before.pid || s.x !== before.x || s.y !== before.y || s.window !== before.window)
                throw new Error(`before ${brief(before)} ${before.tail}, after ${brief(s)} ${s.tail}`);
        const at = sockets[0].at;
        let gap = 0;
        for (let i = 1; i < at.length; ++i) gap = Math.max(gap, at[i] - at[i - 1]);
        return `pid ${later.pid}, ${before.frames} -> ${later.frames} frames, longest pause ${gap} ms, ${await drawn(page)}`;
    });

    await check('the keys steer the player through the new process', async () => {
        const notes = [await steer('right', 'left'), await steer('up', 'down')];
        if (sockets.length !== 1 || sockets[0].closed || upgradesnew())
            throw new Error(`reconnected while steering: ${sockets.length} WebSockets, closed ${sockets[0].closed}`);
        return notes.join(' | ');
    });

    await check('no script or console errors', async () => {
        if (pageerrors.length) throw new Error(pageerrors.join(' | '));
    });
} finally {
    if (context) await Promise.race([context.close(), sleep(5000)]).catch(() => {});
    await stopserver(server);
    await stopserver(old);
    fs.rmSync(userdata, { recursive: true, force: true });
    fs.rmSync(sockdir, { recursive: true, force: true });
}

process.exit(finish('browser handover'));
