// The page in Debian's Chromium against a server with a state file, restarted under the playing
// page: gracefully, then by SIGKILL. Each time the page must come back by itself with the same id
// and the player where it was, within a cell.
//
//   node tests/browser/test_state.mjs <mazeserver> <artifact-dir>
//
// Run inside a private network namespace (the port is fixed). Prints one PASS/FAIL line per check
// and exits non-zero if any failed. The artifact dir receives the server logs.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';
import { ORIGIN, launchchromium, sleep, stopserver, waitport, mkchecks } from './harness.mjs';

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

function startserver(logname) {
    // A write every second, so a crash loses at most a second of movement: 0.3 of a cell.
    const args = ['--quiet-log', '--state-file', statefile, '--state-interval', '1'];
    return h.startserver(serverbin, path.join(artdir, logname), args);
}

const sample = () => h.sample(page);
const waitfor = (what, cond, ms) => h.waitfor(page, what, cond, ms);
const { check, finish } = mkchecks(artdir, () => page);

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
        ({ context, page } = await launchchromium(userdata));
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

process.exit(finish('browser state'));
