// Plays the served page in Debian's Chromium against the real server: the page must load, join,
// draw, move the way the keys say, stop at walls, survive a reload and a server restart.
//
//   node tests/browser/test_page.mjs <mazeserver> <artifact-dir>
//
// Run inside a private network namespace (the port is fixed). Prints one PASS/FAIL line per check
// and exits non-zero if any failed. The artifact dir receives the server logs and screenshots.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
    DIRS, ORIGIN, PORT, Skip, brief, drawn, follower, launchchromium, mkchecks, moveandstop, roomier, run, sample, sleep,
    startserver, stopserver, waitfor, waitport,
} from './harness.mjs';

const DEADLINE_MS = 90000; // a hung browser or server must not stall CI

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

let page;
const { check, finish } = mkchecks(artdir, () => page);
const pageerrors = [];
const foreign = [];
const wire = []; // roomdata payloads as Chromium received them, newest last

try {
    server = startserver(serverbin, path.join(artdir, 'server.log'));
    await check('server accepts on port 50200', () => waitport(server));

    await check('Chromium starts', async () => {
        ({ context, page } = await launchchromium(userdata, { viewport: { width: 800, height: 900 } }));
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
        const s = await waitfor(page, 'state playing with a pid', s => s.state === 'playing' && /^\d+$/.test(s.pid ?? ''), 10000);
        pid = s.pid;
        const stored = await page.evaluate(() => Object.values(localStorage));
        if (!stored.includes(pid)) throw new Error(`id ${pid} not in localStorage (${stored})`);
        if (s.low !== Number(pid) % 65536) throw new Error(`tail id bytes ${s.low} do not match id ${pid}`);
        return `pid ${pid}, tail ${s.tail}`;
    });

    await check('page draws frames', async () => {
        const s0 = await sample(page);
        await waitfor(page, '3 more frames', s => s.frames >= s0.frames + 3, 3000);
        // The browser reports a frame to us a moment apart from the page's own copy of it.
        const s1 = await waitfor(page, 'the shown frame among those received', s => wire.includes(s.window + s.tail), 2000);
        const tail = s1.tail.split(/[,;]/).slice(0, 4).map(Number);
        if (`${tail}` !== `${[s1.x, s1.y, s1.vx, s1.vy]}`) throw new Error(`page numbers ${[s1.x, s1.y, s1.vx, s1.vy]} for tail ${s1.tail}`);
        return `${s1.frames} frames, ${await drawn(page)}`;
    });

    await check('held arrow key moves along x the right way, release stops', async () => {
        const dir = roomier(await sample(page), 'right', 'left');
        const key = DIRS[dir].arrow;
        return moveandstop(page, dir, () => page.keyboard.down(key), () => page.keyboard.up(key));
    });

    await check('held W/S key moves along y the right way (up = y grows), release stops', async () => {
        const dir = roomier(await sample(page), 'up', 'down');
        const key = DIRS[dir].wasd;
        return moveandstop(page, dir, () => page.keyboard.down(key), () => page.keyboard.up(key));
    });

    await check('on-screen button moves while held, release stops', async () => {
        const dir = roomier(await sample(page), 'right', 'left');
        await page.locator(`button[data-dir="${dir}"]`).hover();
        return moveandstop(page, dir, () => page.mouse.down(), () => page.mouse.up());
    });

    await check('a wall stops the player while the key is held', async () => {
        // Face a closed side of the player's cell with room for a run-up; when none has it, back
        // off from the one with the most (the far side is then open, or it would have the room).
        let s0, dir;
        for (let tries = 0; ; ++tries) {
            s0 = await waitfor(page, 'a frame at rest', s => s.vx === 0 && s.vy === 0, 2000);
            const closed = Object.keys(DIRS).filter(k => !(s0.cell & DIRS[k].open));
            if (closed.length === 0) return new Skip('the player\'s cell is open on all four sides');
            dir = closed.reduce((a, b) => (run(s0, a) >= run(s0, b) ? a : b));
            if (run(s0, dir) >= 150 || tries === 2) break;
            const away = Object.keys(DIRS).find(k => DIRS[k].axis === DIRS[dir].axis && k !== dir);
            const dist = Math.min(300, Math.max(60, run(s0, away) - 100));
            await moveandstop(page, away, () => page.keyboard.down(DIRS[away].arrow), () => page.keyboard.up(DIRS[away].arrow), dist);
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
                await waitfor(page, 'the player to start toward the wall', s => { watch(s); return moved >= 60; }, 2000);
            const stopped = await waitfor(page, `${vk} = 0 with the key held`, s => { watch(s); return s[vk] === 0; }, 5000);
            const later = await waitfor(page, '3 more frames', s => { watch(s); return s.frames >= stopped.frames + 3; }, 3000);
            if (later.vx !== 0 || later.vy !== 0 || later.x !== stopped.x || later.y !== stopped.y)
                throw new Error(`moving again: ${brief(later)}`);
        } finally {
            await page.keyboard.up(d.arrow);
        }
        return `${dir}: stopped ${towall - moved} short of the wall after ${moved}`;
    });

    await check('reload resumes the same player at the same place', async () => {
        const before = await waitfor(page, 'a frame at rest', s => s.vx === 0 && s.vy === 0, 2000);
        await page.reload({ timeout: 10000 });
        const after = await waitfor(page, 'playing again', s => s.state === 'playing' && s.frames >= 2, 10000);
        if (after.pid !== before.pid) throw new Error(`pid ${before.pid} became ${after.pid}`);
        if (after.x !== before.x || after.y !== before.y || after.window !== before.window)
            throw new Error(`position moved: ${before.tail} then ${after.tail}`);
        return `pid ${after.pid}, ${after.tail}`;
    });

    await check('after the server restarts, the page reconnects by itself as a new player', async () => {
        const before = await sample(page);
        await stopserver(server);
        await waitfor(page, 'the page to notice the drop', s => s.state !== 'playing', 5000);
        server = startserver(serverbin, path.join(artdir, 'server-restarted.log'));
        await waitport(server);
        // The new server knows no players, so the page must give up its id and join anew.
        const after = await waitfor(page, 'playing with a new id', s => s.state === 'playing' && s.pid !== before.pid && s.frames > before.frames, 20000);
        const stored = await page.evaluate(() => Object.values(localStorage));
        if (!stored.includes(after.pid)) throw new Error(`new id ${after.pid} not stored (${stored})`);
        return `pid ${before.pid} -> ${after.pid}`;
    });

    await check('screenshot saved', async () => {
        await waitfor(page, 'playing', s => s.state === 'playing', 5000);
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

process.exit(finish('browser page'));
