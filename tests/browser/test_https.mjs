// Plays the page through a local deployment: deploy/cluster 3 (HAProxy in front of three
// instances, TLS on 50443 with a self-signed certificate the browser is told to accept). The page
// must come over https, open its game socket over wss on the same port, draw frames and move.
//
//   node tests/browser/test_https.mjs <mazeserver> <artifact-dir>
//
// Run inside a private network namespace (the ports are fixed). Prints one PASS/FAIL line per
// check and exits non-zero if any failed; the cluster's logs stay in the artifact dir.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.mjs';
import { canconnect, launchchromium, sleep, mkchecks } from './harness.mjs';

const TLSPORT = 50443;
const ORIGIN = `https://127.0.0.1:${TLSPORT}`;
const DEADLINE_MS = 90000; // a hung browser or cluster must not stall CI

const [serverbin, artdir] = process.argv.slice(2);
if (!serverbin || !artdir) {
    console.error('usage: node test_https.mjs <mazeserver> <artifact-dir>');
    process.exit(2);
}
fs.rmSync(artdir, { recursive: true, force: true });
fs.mkdirSync(artdir, { recursive: true });

let cluster = null;
let context = null;

const deadline = setTimeout(() => {
    console.log(`FAIL whole run: not finished after ${DEADLINE_MS / 1000} s`);
    if (cluster) cluster.kill('SIGKILL');
    process.exit(1);
}, DEADLINE_MS);
deadline.unref();

let page;
const sample = () => h.sample(page);
const waitfor = (what, cond, ms) => h.waitfor(page, what, cond, ms);
const { check, finish } = mkchecks(artdir, () => page);

const sockets = [];
try {
    await check('cluster of 3 behind HAProxy accepts TLS on 50443', async () => {
        const log = fs.openSync(path.join(artdir, 'cluster.out'), 'w');
        cluster = spawn('deploy/cluster', ['3', '--dir', path.join(artdir, 'cluster'), '--bin', path.resolve(serverbin)],
            { stdio: ['ignore', log, log] });
        fs.closeSync(log);
        for (const t0 = Date.now(); Date.now() - t0 < 20000; await sleep(100)) {
            if (cluster.exitCode !== null) throw new Error(`deploy/cluster exited ${cluster.exitCode}`);
            if (await canconnect(TLSPORT)) return;
        }
        throw new Error(`port ${TLSPORT} did not accept within 20 s`);
    });

    await check('Chromium starts, told to accept the self-signed certificate', async () => {
        const userdata = fs.mkdtempSync(path.join(os.tmpdir(), 'mazehttps-'));
        ({ context, page } = await launchchromium(userdata, {
            ignoreHTTPSErrors: true, viewport: { width: 800, height: 900 },
        }));
        page.setDefaultTimeout(10000);
        page.on('websocket', w => sockets.push(w.url()));
        return context.browser()?.version();
    });

    await check('page loads over https', async () => {
        const resp = await page.goto(`${ORIGIN}/`, { timeout: 10000 });
        if (resp.status() !== 200) throw new Error(`status ${resp.status()}`);
        if (!resp.url().startsWith('https://')) throw new Error(`served from ${resp.url()}`);
        return `${(await resp.body()).length} bytes`;
    });

    await check('page joins and plays over wss on the same port', async () => {
        const s = await waitfor('state playing with a pid', s => s.state === 'playing' && /^\d+$/.test(s.pid ?? ''), 10000);
        if (s.low !== Number(s.pid) % 65536) throw new Error(`tail id bytes ${s.low} do not match id ${s.pid}`);
        await waitfor('5 more frames', x => x.frames >= s.frames + 5, 3000);
        const game = sockets.filter(u => u.includes('pid='));
        if (!game.length || !game.every(u => u.startsWith(`wss://127.0.0.1:${TLSPORT}/`)))
            throw new Error(`game sockets ${JSON.stringify(sockets)}`);
        return `pid ${s.pid}, ${game[0]}`;
    });

    await check('an arrow key moves the player through the proxy', async () => {
        // Whichever way the maze leaves open from here: the page itself stops at walls.
        for (const [key, axis, v] of [['ArrowRight', 'vx', 300], ['ArrowLeft', 'vx', -300],
            ['ArrowUp', 'vy', 300], ['ArrowDown', 'vy', -300]]) {
            await page.keyboard.down(key);
            try {
                await waitfor(`${axis} ${v}`, s => s[axis] === v, 1500);
                await page.keyboard.up(key);
                await waitfor(`${axis} 0 after release`, s => s[axis] === 0, 3000);
                return key;
            } catch (e) {
                await page.keyboard.up(key);
            }
        }
        throw new Error('no arrow key moved the player');
    });
} finally {
    if (context) await context.close().catch(() => {});
    if (cluster && cluster.exitCode === null) {
        cluster.kill('SIGTERM');
        await Promise.race([new Promise(r => cluster.on('exit', r)), sleep(5000)]);
        if (cluster.exitCode === null) cluster.kill('SIGKILL');
    }
}

process.exit(finish('browser https'));
