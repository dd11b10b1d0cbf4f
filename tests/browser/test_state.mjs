// The page in Debian's Chromium against a server with a state file, restarted under the playing
// page: gracefully, then by SIGKILL. Each time the page must come back by itself with the same id
// and the player where it was, within a cell.
//
//   node tests/browser/test_state.mjs <mazeserver> <artifact-dir>
//
// Run inside a private network namespace (the port is fixed). Prints one PASS/FAIL line per check
// and exits non-zero if any failed. The artifact dir receives the server logs.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const PORT = 50200;
const ORIGIN = `http://127.0.0.1:${PORT}`;
const DEADLINE_MS = 90000; // a hung browser or server must not stall CI

const [serverbin, artdir] = process.argv.slice(2);
if (!serverbin || !artdir) {
    console.error('usage: node test_state.mjs <mazeserver> <artifact-dir>');
    process.exit(2);
}
fs.mkdirSync(artdir, { recursive: true });
const statedir = fs.mkdtempSync(path.join(os.tmpdir(), 'mazestate-'));
const statefile = path.join(statedir, 'maze.state');
const userdata = fs.mkdtempSync(path.join(os.tmpdir(), 'mazepage-'));
let server = null;
let context = null;
let page;

const deadline = setTimeout(() => {
    console.log(`FAIL whole run: not finished after ${DEADLINE_MS / 1000} s`);
    if (server) server.kill('SIGKILL');
    process.exit(1);
}, DEADLINE_MS);
deadline.unref();

const sleep = ms => new Promise(r => setTimeout(r, ms));

function startserver(logname) {
    const out = fs.openSync(path.join(artdir, logname), 'w');
    // A write every second, so a crash loses at most a second of movement: 0.3 of a cell.
    const args = ['--quiet-log', '--state-file', statefile, '--state-interval', '1'];
    const proc = spawn(path.resolve(serverbin), args, { stdio: ['ignore', out, out] });
    fs.closeSync(out);
    proc.exited = new Promise(r => proc.on('exit', (code, sig) => r(sig || code)));
    return proc;
}

async function stopserver(proc, sig = 'SIGTERM') {
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return null;
    proc.kill(sig);
    const how = await Promise.race([proc.exited, sleep(3000).then(() => false)]);
    if (how === false) {
        proc.kill('SIGKILL');
        return proc.exited;
    }
    return how;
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

// The page mirrors its latest frame on <body data-*>: state, pid, frames, the tail's x, y, vx, vy
// (window thousandths) and the 7x7 window.
async function sample() {
    const d = await page.evaluate(() => ({ ...document.body.dataset }));
    for (const k of ['frames', 'x', 'y', 'vx', 'vy']) d[k] = d[k] === undefined ? NaN : Number(d[k]);
    return d;
}

async function waitfor(what, cond, ms) {
    let last;
    for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(40)) {
        last = await sample();
        if (cond(last)) return last;
    }
    throw new Error(`timed out after ${ms} ms waiting for ${what}; last state=${last?.state} pid=${last?.pid} tail=${last?.tail}`);
}

const results = [];
let broken = null;
async function check(name, fn) {
    if (broken) {
        console.log(`FAIL ${name}: not run after "${broken}" failed`);
        results.push(false);
        return;
    }
    try {
        const note = await fn();
        console.log(`PASS ${name}${note ? ` (${note})` : ''}`);
        results.push(true);
    } catch (e) {
        console.log(`FAIL ${name}: ${String(e.message).split('\n')[0]}`);
        results.push(false);
        broken = name;
        if (page) await page.screenshot({ path: path.join(artdir, 'failure.png') }).catch(() => {});
    }
}

// Restarts the server under the page, then waits for the page to play again on its own; the
// player must keep its id and stand where it stood, within a cell.
async function restartunder(sig, logname, exact) {
    const before = await waitfor('a frame at rest', s => s.state === 'playing' && s.vx === 0 && s.vy === 0, 3000);
    if (sig === 'SIGKILL') await sleep(1500); // at least one write has the resting place
    const how = await stopserver(server, sig);
    await waitfor('the page to notice the drop', s => s.state !== 'playing', 5000);
    server = startserver(logname);
    await waitport(server);
    const after = await waitfor('playing again', s => s.state === 'playing' && s.frames >= 2, 15000);
    if (after.pid !== before.pid) throw new Error(`id ${before.pid} became ${after.pid}`);
    // The same window means the same cell; within it the offset may differ by what a crash lost.
    if (after.window !== before.window) throw new Error(`another cell: ${before.tail} then ${after.tail}`);
    if (exact && (after.x !== before.x || after.y !== before.y)) throw new Error(`moved: ${before.tail} then ${after.tail}`);
    return `${how}: pid ${after.pid}, ${before.tail} -> ${after.tail}`;
}

try {
    server = startserver('server.log');
    await check('server accepts on port 50200', () => waitport(server));

    await check('Chromium starts and the page plays', async () => {
        context = await chromium.launchPersistentContext(userdata, {
            executablePath: '/usr/bin/chromium',
            headless: true,
            timeout: 20000,
            args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--disable-quic'],
        });
        page = context.pages()[0] || (await context.newPage());
        page.setDefaultTimeout(10000);
        await page.goto(`${ORIGIN}/`, { timeout: 10000 });
        const s = await waitfor('state playing with a pid', s => s.state === 'playing' && /^\d+$/.test(s.pid ?? ''), 10000);
        return `pid ${s.pid}, ${s.tail}`;
    });

    await check('the player walks and stops', async () => {
        const s0 = await sample();
        // Toward the cell's middle; a wall may stop it at once, which only makes the place plainer.
        const key = s0.x < 3500 ? 'ArrowRight' : 'ArrowLeft';
        await page.keyboard.down(key);
        await sleep(800);
        await page.keyboard.up(key);
        const s = await waitfor('at rest', s => s.vx === 0 && s.vy === 0, 2000);
        return `${s0.tail} -> ${s.tail}`;
    });

    await check('a graceful restart keeps the id and the place', () => restartunder('SIGTERM', 'server-restarted.log', true));
    await check('a crash (SIGKILL) keeps the id and the place within a cell', () => restartunder('SIGKILL', 'server-crashed.log', false));
} finally {
    if (context) await Promise.race([context.close(), sleep(5000)]).catch(() => {});
    await stopserver(server);
    fs.rmSync(userdata, { recursive: true, force: true });
    fs.rmSync(statedir, { recursive: true, force: true });
}

const failed = results.filter(ok => !ok).length;
console.log(`browser state: ${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
