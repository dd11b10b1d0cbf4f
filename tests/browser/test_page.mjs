// Plays the served page in Debian's Chromium against the real server: the page must load, join,
// draw, move the way the keys say, stop at walls, survive a reload and a server restart.
//
//   node tests/browser/test_page.mjs <mazeserver> <artifact-dir>
//
// Run inside a private network namespace (the port is fixed). Prints one PASS/FAIL line per check
// and exits non-zero if any failed. The artifact dir receives the server logs and screenshots.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const PORT = 50200;
const ORIGIN = `http://127.0.0.1:${PORT}`;
const DEADLINE_MS = 90000; // a hung browser or server must not stall CI
// Cell bits of the roomdata window: a set bit is an open passage.
const UP = 1, RIGHT = 2, DOWN = 4, LEFT = 8;

const [serverbin, artdir] = process.argv.slice(2);
if (!serverbin || !artdir) {
    console.error('usage: node test_page.mjs <mazeserver> <artifact-dir>');
    process.exit(2);
}
fs.mkdirSync(artdir, { recursive: true });

let server = null;
let context = null;
const userdata = fs.mkdtempSync(path.join(os.tmpdir(), 'mazepage-'));

const deadline = setTimeout(() => {
    console.log(`FAIL whole run: not finished after ${DEADLINE_MS / 1000} s`);
    if (server) server.kill('SIGKILL');
    process.exit(1);
}, DEADLINE_MS);
deadline.unref();

const sleep = ms => new Promise(r => setTimeout(r, ms));

function startserver(logname) {
    const out = fs.openSync(path.join(artdir, logname), 'w');
    const proc = spawn(path.resolve(serverbin), [], { stdio: ['ignore', out, out] });
    fs.closeSync(out);
    proc.exited = new Promise(r => proc.on('exit', (code, sig) => r(sig || code)));
    return proc;
}

async function stopserver(proc) {
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    proc.kill('SIGTERM');
    const gone = await Promise.race([proc.exited, sleep(3000).then(() => false)]);
    if (gone === false) {
        proc.kill('SIGKILL');
        await proc.exited;
    }
}

function canconnect() {
    return new Promise(resolve => {
        const s = net.connect(PORT, '127.0.0.1');
        s.once('connect', () => { s.destroy(); resolve(true); });
        s.once('error', () => resolve(false));
    });
}

async function waitport(proc) {
    for (const t0 = Date.now(); Date.now() - t0 < 5000; await sleep(50)) {
        if (proc.exitCode !== null || proc.signalCode !== null) throw new Error(`server exited early (${proc.exitCode ?? proc.signalCode})`);
        if (await canconnect()) return;
    }
    throw new Error(`port ${PORT} did not accept within 5 s`);
}

// --- reading the page's state ------------------------------------------------------------------

let page;

// The page mirrors its latest frame on <body data-*>: state, pid, frames, tail numbers x, y, vx, vy,
// low (the id bytes), window. The cell under the player is read here from the window itself.
async function sample() {
    const d = await page.evaluate(() => ({ ...document.body.dataset }));
    for (const k of ['frames', 'x', 'y', 'vx', 'vy', 'low']) d[k] = d[k] === undefined ? NaN : Number(d[k]);
    d.cell = d.window ? d.window.charCodeAt(Math.floor(d.y / 1000) * 7 + Math.floor(d.x / 1000)) - 32 : NaN;
    return d;
}

async function waitfor(what, cond, ms) {
    let last;
    for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(40)) {
        last = await sample();
        if (cond(last)) return last;
    }
    throw new Error(`timed out after ${ms} ms waiting for ${what}; last state ${brief(last)}`);
}

function brief(s) {
    return s ? `state=${s.state} pid=${s.pid} frames=${s.frames} tail=${s.tail}` : '(none)';
}

// Positions in the tail wrap at cell boundaries (the window recentres); follow them across.
function follower(s) {
    const f = { last: s, ux: s.x, uy: s.y };
    f.add = n => {
        for (const [k, u] of [['x', 'ux'], ['y', 'uy']]) {
            let d = n[k] - f.last[k];
            if (d < -500) d += 1000;
            if (d > 500) d -= 1000;
            f[u] += d;
        }
        f.last = n;
    };
    return f;
}

const DIRS = {
    right: { axis: 'x', sign: 1, open: RIGHT, arrow: 'ArrowRight', wasd: 'KeyD' },
    left: { axis: 'x', sign: -1, open: LEFT, arrow: 'ArrowLeft', wasd: 'KeyA' },
    up: { axis: 'y', sign: 1, open: UP, arrow: 'ArrowUp', wasd: 'KeyW' },
    down: { axis: 'y', sign: -1, open: DOWN, arrow: 'ArrowDown', wasd: 'KeyS' },
};

// The closed sides of the window's cells as segments [vertical, at, from, to] (window thousandths).
function walls(win) {
    const w = [];
    for (let row = 0; row < 7; ++row)
        for (let col = 0; col < 7; ++col) {
            const c = win.charCodeAt(row * 7 + col) - 32;
            if (c <= 0 || c > 31) continue; // outside the room
            const x = col * 1000, y = row * 1000;
            if (!(c & UP)) w.push([false, y + 1000, x, x + 1000]);
            if (!(c & DOWN)) w.push([false, y, x, x + 1000]);
            if (!(c & LEFT)) w.push([true, x, y, y + 1000]);
            if (!(c & RIGHT)) w.push([true, x + 1000, y, y + 1000]);
        }
    return w;
}

// How far the player surely gets in dir before the page must stop it at a wall: as far as a square
// of half-size 350 around it meets no wall ahead. The page may stop the player up to a body's
// half-width plus a tick's step short of a wall, and that is less than 350.
const REACH = 350;
function run(s, dir) {
    const d = DIRS[dir], along = d.axis, across = along === 'x' ? 'y' : 'x';
    let best = 1000;
    for (const [vertical, at, from, to] of walls(s.window)) {
        let ahead;
        if (vertical === (along === 'x')) { // across our path
            if (s[across] - REACH >= to || s[across] + REACH <= from) continue;
            ahead = (at - s[along]) * d.sign;
        } else { // beside our path: only one that begins ahead of us can come in the way
            if (Math.abs(s[across] - at) >= REACH) continue;
            ahead = d.sign > 0 ? from - s[along] : s[along] - to;
        }
        if (ahead > 0) best = Math.min(best, Math.max(0, ahead - REACH));
    }
    return best;
}

function roomier(s, a, b) {
    const dir = run(s, a) >= run(s, b) ? a : b;
    if (run(s, dir) < 150) throw new Error(`no room to move on this axis (${s.tail} ${JSON.stringify(s.window)})`);
    return dir;
}

// Hold a direction by some means, see the tail report that speed and the position follow it,
// release, and see the player come to rest and stay there.
async function moveandstop(dir, hold, letgo, dist = 60) {
    const d = DIRS[dir], vk = d.axis === 'x' ? 'vx' : 'vy', uk = d.axis === 'x' ? 'ux' : 'uy';
    const start = await waitfor('a frame at rest', s => s.vx === 0 && s.vy === 0, 2000);
    const f = follower(start);
    await hold();
    try {
        await waitfor(`${vk} = ${d.sign * 300}`, s => { f.add(s); return s[vk] === d.sign * 300; }, 2000);
        await waitfor(`the player to move ${dist} thousandths`, s => {
            f.add(s);
            const moved = (f[uk] - (d.axis === 'x' ? start.x : start.y)) * d.sign;
            if (moved < -1) throw new Error(`moved the wrong way: ${brief(s)}`);
            return moved >= dist;
        }, 4000);
    } finally {
        await letgo();
    }
    const rest = await waitfor('speed 0 after release', s => { f.add(s); return s.vx === 0 && s.vy === 0; }, 2000);
    const after = await waitfor('3 more frames', s => s.frames >= rest.frames + 3, 3000);
    if (after.x !== rest.x || after.y !== rest.y) throw new Error(`still moving after release: ${rest.tail} then ${after.tail}`);
    f.add(after);
    const other = d.axis === 'x' ? f.uy - start.y : f.ux - start.x;
    if (other !== 0) throw new Error(`the other axis moved by ${other}`);
    return `${dir}: ${start.tail} -> ${after.tail}`;
}

// --- the checks --------------------------------------------------------------------------------

// A check returns a Skip when the maze it was dealt cannot exercise it.
class Skip {
    constructor(why) { this.why = why; }
}
const results = [];
let broken = null; // once a check fails, later ones would only time out on the same fault

async function check(name, fn) {
    if (broken) {
        console.log(`FAIL ${name}: not run after "${broken}" failed`);
        results.push(false);
        return;
    }
    try {
        const note = await fn();
        if (note instanceof Skip) {
            console.log(`SKIP ${name}: ${note.why}`);
            return;
        }
        console.log(`PASS ${name}${note ? ` (${note})` : ''}`);
        results.push(true);
    } catch (e) {
        console.log(`FAIL ${name}: ${String(e.message).split('\n')[0]}`);
        results.push(false);
        broken = name;
        if (page) await page.screenshot({ path: path.join(artdir, 'failure.png') }).catch(() => {});
    }
}

const pageerrors = [];
const foreign = [];
const wire = []; // roomdata payloads as Chromium received them, newest last

try {
    server = startserver('server.log');
    await check('server accepts on port 50200', () => waitport(server));

    await check('Chromium starts', async () => {
        context = await chromium.launchPersistentContext(userdata, {
            executablePath: '/usr/bin/chromium',
            headless: true,
            timeout: 20000,
            viewport: { width: 800, height: 900 },
            args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--disable-quic'],
        });
        page = context.pages()[0] || (await context.newPage());
        page.setDefaultTimeout(10000);
        page.on('pageerror', e => pageerrors.push(e.message));
        page.on('request', r => { if (!r.url().startsWith(`${ORIGIN}/`)) foreign.push(r.url()); });
        page.on('websocket', w => {
            if (!w.url().startsWith(`ws://127.0.0.1:${PORT}/`)) foreign.push(w.url());
            w.on('framereceived', f => {
                wire.push(String(f.payload));
                if (wire.length > 100) wire.shift();
            });
        });
        return context.browser()?.version();
    });

    await check('page loads', async () => {
        const resp = await page.goto(`${ORIGIN}/`, { timeout: 10000 });
        if (resp.status() !== 200) throw new Error(`status ${resp.status()}`);
        const type = resp.headers()['content-type'];
        if (type !== 'text/html; charset=utf-8') throw new Error(`content-type ${type}`);
        if ((await page.locator('canvas').count()) !== 1) throw new Error('no canvas');
        return `${(await resp.body()).length} bytes`;
    });

    let pid;
    await check('page joins and opens the game socket', async () => {
        const s = await waitfor('state playing with a pid', s => s.state === 'playing' && /^\d+$/.test(s.pid ?? ''), 10000);
        pid = s.pid;
        const stored = await page.evaluate(() => Object.values(localStorage));
        if (!stored.includes(pid)) throw new Error(`id ${pid} not in localStorage (${stored})`);
        if (s.low !== Number(pid) % 65536) throw new Error(`tail id bytes ${s.low} do not match id ${pid}`);
        return `pid ${pid}, tail ${s.tail}`;
    });

    await check('page draws frames', async () => {
        const s0 = await sample();
        await waitfor('3 more frames', s => s.frames >= s0.frames + 3, 3000);
        // The browser reports a frame to us a moment apart from the page's own copy of it.
        const s1 = await waitfor('the shown frame among those received', s => wire.includes(s.window + s.tail), 2000);
        const tail = s1.tail.split(/[,;]/).slice(0, 4).map(Number);
        if (`${tail}` !== `${[s1.x, s1.y, s1.vx, s1.vy]}`) throw new Error(`page numbers ${[s1.x, s1.y, s1.vx, s1.vy]} for tail ${s1.tail}`);
        await sleep(300); // let the drawn position settle on the frame
        const px = await page.evaluate(() => {
            const c = document.querySelector('canvas');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            const at = (x, y) => Array.from(d.slice((y * c.width + x) * 4, (y * c.width + x) * 4 + 3));
            let light = 0;
            for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 600) light++;
            return { centre: at(c.width >> 1, c.height >> 1), light, total: d.length / 4 };
        });
        const [r, g, b] = px.centre;
        if (!(r > 200 && g > 120 && g < 220 && b < 130)) throw new Error(`no player at the canvas centre (rgb ${px.centre})`);
        if (px.light < px.total / 200) throw new Error(`no walls drawn (${px.light} light pixels)`);
        return `${s1.frames} frames, ${px.light} wall pixels`;
    });

    await check('held arrow key moves along x the right way, release stops', async () => {
        const dir = roomier(await sample(), 'right', 'left');
        const key = DIRS[dir].arrow;
        return moveandstop(dir, () => page.keyboard.down(key), () => page.keyboard.up(key));
    });

    await check('held W/S key moves along y the right way (up = y grows), release stops', async () => {
        const dir = roomier(await sample(), 'up', 'down');
        const key = DIRS[dir].wasd;
        return moveandstop(dir, () => page.keyboard.down(key), () => page.keyboard.up(key));
    });

    await check('on-screen button moves while held, release stops', async () => {
        const dir = roomier(await sample(), 'right', 'left');
        await page.locator(`button[data-dir="${dir}"]`).hover();
        return moveandstop(dir, () => page.mouse.down(), () => page.mouse.up());
    });

    await check('a wall stops the player while the key is held', async () => {
        // Face a closed side of the player's cell with room for a run-up; when none has it, back
        // off from the one with the most (the far side is then open, or it would have the room).
        let s0, dir;
        for (let tries = 0; ; ++tries) {
            s0 = await waitfor('a frame at rest', s => s.vx === 0 && s.vy === 0, 2000);
            const closed = Object.keys(DIRS).filter(k => !(s0.cell & DIRS[k].open));
            if (closed.length === 0) return new Skip('the player\'s cell is open on all four sides');
            dir = closed.reduce((a, b) => (run(s0, a) >= run(s0, b) ? a : b));
            if (run(s0, dir) >= 150 || tries === 2) break;
            const away = Object.keys(DIRS).find(k => DIRS[k].axis === DIRS[dir].axis && k !== dir);
            const dist = Math.min(300, Math.max(60, run(s0, away) - 100));
            await moveandstop(away, () => page.keyboard.down(DIRS[away].arrow), () => page.keyboard.up(DIRS[away].arrow), dist);
        }
        const d = DIRS[dir], vk = d.axis === 'x' ? 'vx' : 'vy', uk = d.axis === 'x' ? 'ux' : 'uy';
        const off = ((s0[d.axis] % 1000) + 1000) % 1000;
        const towall = d.sign > 0 ? 1000 - off : off;
        const f = follower(s0);
        let moved = 0;
        await page.keyboard.down(d.arrow);
        try {
            const watch = s => {
                f.add(s);
                moved = (f[uk] - s0[d.axis]) * d.sign;
                if (moved >= towall) throw new Error(`crossed the wall after ${moved}: ${brief(s)}`);
            };
            if (run(s0, dir) >= 150) // room enough that the page must let the player start
                await waitfor('the player to start toward the wall', s => { watch(s); return moved >= 60; }, 2000);
            const stopped = await waitfor(`${vk} = 0 with the key held`, s => { watch(s); return s[vk] === 0; }, 5000);
            const later = await waitfor('3 more frames', s => { watch(s); return s.frames >= stopped.frames + 3; }, 3000);
            if (later.vx !== 0 || later.vy !== 0 || later.x !== stopped.x || later.y !== stopped.y)
                throw new Error(`moving again: ${brief(later)}`);
        } finally {
            await page.keyboard.up(d.arrow);
        }
        return `${dir}: stopped ${towall - moved} short of the wall after ${moved}`;
    });

    await check('reload resumes the same player at the same place', async () => {
        const before = await waitfor('a frame at rest', s => s.vx === 0 && s.vy === 0, 2000);
        await page.reload({ timeout: 10000 });
        const after = await waitfor('playing again', s => s.state === 'playing' && s.frames >= 2, 10000);
        if (after.pid !== before.pid) throw new Error(`pid ${before.pid} became ${after.pid}`);
        if (after.x !== before.x || after.y !== before.y || after.window !== before.window)
            throw new Error(`position moved: ${before.tail} then ${after.tail}`);
        return `pid ${after.pid}, ${after.tail}`;
    });

    await check('after the server restarts, the page reconnects by itself as a new player', async () => {
        const before = await sample();
        await stopserver(server);
        await waitfor('the page to notice the drop', s => s.state !== 'playing', 5000);
        server = startserver('server-restarted.log');
        await waitport(server);
        // The new server knows no players, so the page must give up its id and join anew.
        const after = await waitfor('playing with a new id', s => s.state === 'playing' && s.pid !== before.pid && s.frames > before.frames, 20000);
        const stored = await page.evaluate(() => Object.values(localStorage));
        if (!stored.includes(after.pid)) throw new Error(`new id ${after.pid} not stored (${stored})`);
        return `pid ${before.pid} -> ${after.pid}`;
    });

    await check('screenshot saved', async () => {
        await waitfor('playing', s => s.state === 'playing', 5000);
        await sleep(300);
        const file = path.join(artdir, 'page.png');
        await page.screenshot({ path: file });
        return `${file}, ${fs.statSync(file).size} bytes`;
    });

    await check('no script errors and nothing fetched from elsewhere', async () => {
        if (pageerrors.length) throw new Error(`script errors: ${pageerrors.join(' | ')}`);
        if (foreign.length) throw new Error(`foreign requests: ${foreign.join(' ')}`);
    });
} finally {
    if (context) await Promise.race([context.close(), sleep(5000)]).catch(() => {});
    await stopserver(server);
    fs.rmSync(userdata, { recursive: true, force: true });
}

const failed = results.filter(ok => !ok).length;
console.log(`browser page: ${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
