// What the page tests share: the server binary on the fixed port, the page's state as it mirrors it,
// steering with a held input, the drawn canvas, and the PASS/FAIL lines. A page here is Playwright's
// or Puppeteer's: only evaluate() and screenshot() are called on it, which both have alike.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';

export const PORT = 50200;
export const ORIGIN = `http://127.0.0.1:${PORT}`;
// Cell bits of the roomdata window: a set bit is an open passage.
export const UP = 1, RIGHT = 2, DOWN = 4, LEFT = 8;

export const sleep = ms => new Promise(r => setTimeout(r, ms));

// --- the server ---------------------------------------------------------------------------------

// With MAZESERVER_WORKERS=N the server serves with N workers, unless the test starts a successor
// by hand, which a crew has its first process do.
export function startserver(serverbin, logpath, args = []) {
    const workers = process.env.MAZESERVER_WORKERS;
    if (workers && !args.includes('--workers') && !args.includes('--take-over')) args = ['--workers', workers, ...args];
    const out = fs.openSync(logpath, 'w');
    const proc = spawn(path.resolve(serverbin), args, { stdio: ['ignore', out, out] });
    fs.closeSync(out);
    proc.exited = new Promise(r => proc.on('exit', (code, sig) => r(sig || code)));
    return proc;
}

// Sends `sig`, and SIGKILL after 3 s; resolves to how the server ended (a signal's name or the
// exit code), or null when it had already gone.
export async function stopserver(proc, sig = 'SIGTERM') {
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return null;
    proc.kill(sig);
    const how = await Promise.race([proc.exited, sleep(3000).then(() => false)]);
    if (how === false) {
        proc.kill('SIGKILL');
        return proc.exited;
    }
    return how;
}

export function canconnect(port = PORT) {
    return new Promise(resolve => {
        const s = net.connect(port, '127.0.0.1');
        s.once('connect', () => { s.destroy(); resolve(true); });
        s.once('error', () => resolve(false));
    });
}

export async function waitport(proc) {
    for (const t0 = Date.now(); Date.now() - t0 < 5000; await sleep(50)) {
        if (proc.exitCode !== null || proc.signalCode !== null) throw new Error(`server exited early (${proc.exitCode ?? proc.signalCode})`);
        if (await canconnect()) return;
    }
    throw new Error(`port ${PORT} did not accept within 5 s`);
}

// --- reading the page's state ------------------------------------------------------------------

// The page mirrors its latest frame on <body data-*>: state, pid, frames, tail numbers x, y, vx, vy,
// low (the id bytes), window. The cell under the player is read here from the window itself.
export async function sample(page) {
    const d = await page.evaluate(() => ({ ...document.body.dataset }));
    for (const k of ['frames', 'x', 'y', 'vx', 'vy', 'low']) d[k] = d[k] === undefined ? NaN : Number(d[k]);
    d.cell = d.window ? d.window.charCodeAt(Math.floor(d.y / 1000) * 7 + Math.floor(d.x / 1000)) - 32 : NaN;
    return d;
}

export async function waitfor(page, what, cond, ms) {
    let last;
    for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(40)) {
        last = await sample(page);
        if (cond(last)) return last;
    }
    throw new Error(`timed out after ${ms} ms waiting for ${what}; last state ${brief(last)}`);
}

export function brief(s) {
    return s ? `state=${s.state} pid=${s.pid} frames=${s.frames} tail=${s.tail}` : '(none)';
}

// Positions in the tail wrap at cell boundaries (the window recentres); follow them across.
export function follower(s) {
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

// --- steering ----------------------------------------------------------------------------------

export const DIRS = {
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
export function run(s, dir) {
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

export function roomier(s, ...dirs) {
    const dir = dirs.reduce((a, b) => (run(s, a) >= run(s, b) ? a : b));
    if (run(s, dir) < 150) throw new Error(`no room to move ${dirs.join(' or ')} (${s.tail} ${JSON.stringify(s.window)})`);
    return dir;
}

// Hold a direction by some means, see the tail report that speed and the position follow it,
// release, and see the player come to rest and stay there.
export async function moveandstop(page, dir, hold, letgo, dist = 60) {
    const d = DIRS[dir], vk = d.axis === 'x' ? 'vx' : 'vy', uk = d.axis === 'x' ? 'ux' : 'uy';
    const start = await waitfor(page, 'a frame at rest', s => s.vx === 0 && s.vy === 0, 2000);
    const f = follower(start);
    await hold();
    try {
        await waitfor(page, `${vk} = ${d.sign * 300}`, s => { f.add(s); return s[vk] === d.sign * 300; }, 2000);
        await waitfor(page, `the player to move ${dist} thousandths`, s => {
            f.add(s);
            const moved = (f[uk] - (d.axis === 'x' ? start.x : start.y)) * d.sign;
            if (moved < -1) throw new Error(`moved the wrong way: ${brief(s)}`);
            return moved >= dist;
        }, 4000);
    } finally {
        await letgo();
    }
    const rest = await waitfor(page, 'speed 0 after release', s => { f.add(s); return s.vx === 0 && s.vy === 0; }, 2000);
    const after = await waitfor(page, '3 more frames', s => s.frames >= rest.frames + 3, 3000);
    if (after.x !== rest.x || after.y !== rest.y) throw new Error(`still moving after release: ${rest.tail} then ${after.tail}`);
    f.add(after);
    const other = d.axis === 'x' ? f.uy - start.y : f.ux - start.x;
    if (other !== 0) throw new Error(`the other axis moved by ${other}`);
    return `${dir}: ${start.tail} -> ${after.tail}`;
}

// --- the canvas --------------------------------------------------------------------------------

// The player's colour at the canvas centre and the light walls around it, read back from the canvas.
export async function drawn(page) {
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
    return `${px.light} wall pixels`;
}

// --- the checks --------------------------------------------------------------------------------

// A check returns a Skip when the maze it was dealt cannot exercise it.
export class Skip {
    constructor(why) { this.why = why; }
}

// check(name, fn) prints one line per check; finish(label) prints the tally and gives the exit
// status. A failure leaves failure.png of the page (getpage() at that moment) in artdir.
export function mkchecks(artdir, getpage) {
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
            const page = getpage();
            if (page) await page.screenshot({ path: path.join(artdir, 'failure.png') }).catch(() => {});
        }
    }
    function finish(label) {
        const failed = results.filter(ok => !ok).length;
        console.log(`${label}: ${results.length - failed} passed, ${failed} failed`);
        return failed ? 1 : 0;
    }
    return { check, finish };
}

// Debian's Firefox ESR over WebDriver BiDi, its profile and cache in `tmp` and its own output in
// `artdir`: the browser and its first page.
export async function launchfirefox(tmp, artdir) {
    const browser = await puppeteer.launch({
        browser: 'firefox',
        protocol: 'webDriverBiDi',
        executablePath: '/usr/bin/firefox-esr',
        headless: true,
        userDataDir: path.join(tmp, 'profile'),
        env: { ...process.env, XDG_CACHE_HOME: path.join(tmp, 'cache') },
        timeout: 30000,
    });
    browser.process().stderr.pipe(fs.createWriteStream(path.join(artdir, 'firefox.log')));
    return { browser, page: (await browser.pages())[0] ?? (await browser.newPage()) };
}

// Debian's Chromium through Playwright with a profile of its own at `userdata`, and `opts` (its
// viewport, say) beside the flags every test runs it with: the context and its first page.
export async function launchchromium(userdata, opts = {}) {
    const context = await chromium.launchPersistentContext(userdata, {
        executablePath: '/usr/bin/chromium',
        headless: true,
        timeout: 20000,
        ...opts,
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
            '--disable-component-update', '--disable-sync', '--disable-quic'],
    });
    return { context, page: context.pages()[0] || (await context.newPage()) };
}
