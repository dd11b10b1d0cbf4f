// Plays the served page in Debian's Firefox ESR against the real server, over WebDriver BiDi with
// Puppeteer: the page must join, draw, steer, resume its player after a reload and log no error.
// Firefox is the other engine the page meets; its WebSocket request, key events and canvas are its own.
//
//   node tests/browser/test_firefox.mjs <mazeserver> <artifact-dir>
//
// Run inside a private network namespace (the port is fixed). Prints one PASS/FAIL line per check
// and exits non-zero if any failed. The artifact dir receives the server log and Firefox's output.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
    DIRS, ORIGIN, drawn, launchfirefox, mkchecks, moveandstop, roomier, sample, sleep, startserver, stopserver, waitfor,
    waitport,
} from './harness.mjs';

const DEADLINE_MS = 90000; // a hung browser or server must not stall CI

const [serverbin, artdir] = process.argv.slice(2);
if (!serverbin || !artdir) {
    console.error('usage: node test_firefox.mjs <mazeserver> <artifact-dir>');
    process.exit(2);
}
fs.mkdirSync(artdir, { recursive: true });

let server = null;
let browser = null;
let page;
// The profile, and the cache Firefox would otherwise leave under the home directory.
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'mazefirefox-'));

// Puppeteer starts Firefox as the leader of its own process group; the group takes its content
// processes along.
function killfirefox() {
    const proc = browser?.process();
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    try {
        process.kill(-proc.pid, 'SIGKILL');
    } catch { /* it ended between the look and the kill */ }
}

const deadline = setTimeout(() => {
    console.log(`FAIL whole run: not finished after ${DEADLINE_MS / 1000} s`);
    killfirefox();
    if (server) server.kill('SIGKILL');
    fs.rmSync(tmp, { recursive: true, force: true });
    process.exit(1);
}, DEADLINE_MS);
deadline.unref();

const { check, finish } = mkchecks(artdir, () => page);
const errors = [];

try {
    server = startserver(serverbin, path.join(artdir, 'server.log'));
    await check('server accepts on port 50200', () => waitport(server));

    await check('Firefox starts', async () => {
        ({ browser, page } = await launchfirefox(tmp, artdir));
        page.setDefaultTimeout(10000);
        page.on('console', m => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
        page.on('pageerror', e => errors.push(`uncaught: ${e.message}`));
        return browser.version();
    });

    await check('page joins and plays', async () => {
        const resp = await page.goto(`${ORIGIN}/`);
        if (resp.status() !== 200) throw new Error(`status ${resp.status()}`);
        const s0 = await waitfor(page, 'state playing with a pid', s => s.state === 'playing' && /^\d+$/.test(s.pid ?? ''), 10000);
        const stored = await page.evaluate(() => Object.values(localStorage));
        if (!stored.includes(s0.pid)) throw new Error(`id ${s0.pid} not in localStorage (${stored})`);
        if (s0.low !== Number(s0.pid) % 65536) throw new Error(`tail id bytes ${s0.low} do not match id ${s0.pid}`);
        const s1 = await waitfor(page, '3 more frames', s => s.frames >= s0.frames + 3, 3000);
        const tail = s1.tail.split(/[,;]/).slice(0, 4).map(Number);
        if (`${tail}` !== `${[s1.x, s1.y, s1.vx, s1.vy]}`) throw new Error(`page numbers ${[s1.x, s1.y, s1.vx, s1.vy]} for tail ${s1.tail}`);
        return `pid ${s1.pid}, ${s1.frames} frames, ${await drawn(page)}`;
    });

    await check('held arrow key sets the velocity and moves the player, release stops', async () => {
        const dir = roomier(await sample(page), ...Object.keys(DIRS));
        const key = DIRS[dir].arrow;
        return moveandstop(page, dir, () => page.keyboard.down(key), () => page.keyboard.up(key));
    });

    await check('reload resumes the same player in the same cell', async () => {
        const before = await waitfor(page, 'a frame at rest', s => s.vx === 0 && s.vy === 0, 2000);
        await page.reload();
        const after = await waitfor(page, 'playing again', s => s.state === 'playing' && s.frames >= 2, 10000);
        if (after.pid !== before.pid) throw new Error(`pid ${before.pid} became ${after.pid}`);
        // The same window means the same cell.
        if (after.window !== before.window) throw new Error(`another cell: ${before.tail} then ${after.tail}`);
        return `pid ${after.pid}, ${before.tail} -> ${after.tail}`;
    });

    await check('no console errors and no uncaught exceptions', async () => {
        if (errors.length) throw new Error(errors.join(' | '));
    });
} finally {
    if (browser) await Promise.race([browser.close(), sleep(5000)]).catch(() => {});
    killfirefox();
    await stopserver(server);
    fs.rmSync(tmp, { recursive: true, force: true });
}

process.exit(finish('browser firefox'));
