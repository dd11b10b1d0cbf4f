// The page in Debian's Chromium resumes its player after its connection is cut silently, and keeps
// its id while another tab plays it. The page talks to the real server through a small TCP relay
// of ours; freezing the relay's connections (nothing more forwarded, nothing closed) is a silent
// cut as both ends' programs see it. The relay's kernel still acknowledges the server's frames,
// as a frozen tab's does, so the server waits its longest (5 s) before it takes the session for
// dead; a network that vanished outright is resumed sooner (tests/e2e/test_resume.py). New
// connections pass, as the phone's new network does. Once more while a stranger guesses at the
// player's number from another address, with the page's new connections from a new address of
// their own: its resume key lets it in where its id alone would be refused.
//
//   node tests/browser/test_resume.mjs <mazeserver> <artifact-dir>
//
// Run inside a private network namespace (the ports are fixed). Prints one PASS/FAIL line per
// check and exits non-zero if any failed. The artifact dir receives the server log.

import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { PORT, canconnect, launchchromium, sleep, startserver, stopserver, mkchecks } from './harness.mjs';

const RELAY = 50210;
const ORIGIN = `http://127.0.0.1:${RELAY}`;
const DEADLINE_MS = 150000; // a hung browser or server must not stall CI
// ms from the cut: the page's 2.5 s of patience and 250 ms of back-off, 5 s of probe while the
// relay's kernel acknowledges, a tick
const RESUMED_WITHIN = 8500;
const TAKEN_RETRY = 6500; // the page's pace while its player plays elsewhere
const REJOIN_AFTER = 4; // the page's count of refusals that would make it give its id up

const [serverbin, artdir] = process.argv.slice(2);
if (!serverbin || !artdir) {
    console.error('usage: node test_resume.mjs <mazeserver> <artifact-dir>');
    process.exit(2);
}
fs.mkdirSync(artdir, { recursive: true });
const logpath = path.join(artdir, 'server.log');

let server = null;
let context = null;
const userdata = fs.mkdtempSync(path.join(os.tmpdir(), 'mazeresume-'));

const deadline = setTimeout(() => {
    console.log(`FAIL whole run: not finished after ${DEADLINE_MS / 1000} s`);
    if (server) server.kill('SIGKILL');
    process.exit(1);
}, DEADLINE_MS);
deadline.unref();

// Forwards each connection to the server; freeze() stops every connection open now without
// closing it, from either side: their bytes stay in the relay's sockets, acknowledged and unread.
// `from` is the address the relay's own connections come from, the page's network as the server sees it.
function mkrelay() {
    let live = [];
    const frozen = [];
    const relay = { from: '127.0.0.1' };
    const srv = net.createServer({ pauseOnConnect: true }, client => {
        const up = net.connect({ port: PORT, host: '127.0.0.1', localAddress: relay.from });
        const pair = { client, up };
        live.push(pair);
        const gone = () => {
            if (!live.includes(pair)) return; // frozen: it stays as it is
            live = live.filter(p => p !== pair);
            client.destroy();
            up.destroy();
        };
        for (const s of [client, up]) {
            s.on('error', gone);
            s.on('close', gone);
        }
        client.pipe(up);
        up.pipe(client);
        client.resume();
    });
    return Object.assign(relay, {
        listen: () => new Promise(r => srv.listen(RELAY, '127.0.0.1', r)),
        freeze() {
            for (const { client, up } of live) {
                client.unpipe(up);
                up.unpipe(client);
                client.pause();
                up.pause();
            }
            frozen.push(...live);
            const n = live.length;
            live = [];
            return n;
        },
        close() {
            for (const { client, up } of [...live, ...frozen]) {
                client.destroy();
                up.destroy();
            }
            srv.close();
        },
    });
}

// One upgrade from `from` naming `pid`, with `query` after it; resolves to every byte the server
// sent before it closed (or 3 s passed).
function tryupgrade(from, pid, query = '') {
    return new Promise(resolve => {
        const chunks = [];
        const s = net.connect({ port: PORT, host: '127.0.0.1', localAddress: from }, () => {
            s.write(`GET /?pid=${pid}${query} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
                'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
        });
        const done = () => { clearTimeout(t); s.destroy(); resolve(Buffer.concat(chunks)); };
        const t = setTimeout(done, 3000);
        s.on('data', d => chunks.push(d));
        s.on('close', done);
        s.on('error', done);
    });
}
const BUSYCLOSE = Buffer.from([0x88, 0x10, 0x11, 0x4d]); // a close frame 4429, "too many tries"

function serverlog() {
    return fs.readFileSync(logpath, 'latin1');
}

function count(text, what) {
    return text.split(what).length - 1;
}

const { check, finish } = mkchecks(artdir, () => null);

async function sample(page) {
    const d = await page.evaluate(() => ({ ...document.body.dataset, status: document.getElementById('status').textContent }));
    for (const k of ['frames', 'x', 'y', 'vx', 'vy']) d[k] = d[k] === undefined ? NaN : Number(d[k]);
    return d;
}

async function waitfor(page, what, cond, ms) {
    let last;
    for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(20)) {
        last = await sample(page);
        if (cond(last)) return last;
    }
    throw new Error(`timed out after ${ms} ms waiting for ${what}; last state=${last?.state} pid=${last?.pid} frames=${last?.frames} status=${last?.status}`);
}

const relay = mkrelay();
const pageerrors = [];
try {
    server = startserver(serverbin, logpath);

    await check('server and relay accept', async () => {
        for (const t0 = Date.now(); !(await canconnect(PORT)); await sleep(50))
            if (Date.now() - t0 > 5000 || server.exitCode !== null) throw new Error('the server did not come up');
        await relay.listen();
    });

    let page, before;
    await check('page joins through the relay and plays', async () => {
        ({ context, page } = await launchchromium(userdata, { viewport: { width: 800, height: 900 } }));
        page.on('pageerror', e => pageerrors.push(e.message));
        await page.goto(`${ORIGIN}/`, { timeout: 10000 });
        before = await waitfor(page, 'playing with a few frames', s => s.state === 'playing' && s.frames >= 3, 10000);
        return `pid ${before.pid}`;
    });

    await check('a silently cut connection resumes the same player where it stood', async () => {
        before = await waitfor(page, 'a frame', s => s.state === 'playing', 2000);
        const cut = Date.now();
        const frozen = relay.freeze();
        await waitfor(page, 'the page to give the silent socket up', s => s.state !== 'playing', 4000);
        const gaveup = Date.now() - cut;
        const after = await waitfor(page, 'playing again', s => s.state === 'playing' && s.frames > before.frames, 12000);
        const took = Date.now() - cut;
        if (after.pid !== before.pid) throw new Error(`pid ${before.pid} became ${after.pid}`);
        if (after.x !== before.x || after.y !== before.y || after.window !== before.window)
            throw new Error(`not where it stood: ${before.tail} then ${after.tail}`);
        if (!serverlog().includes(`Resuming player ${before.pid}: its session went silent\n`))
            throw new Error('the server did not resume the player');
        if (took > RESUMED_WITHIN) throw new Error(`playing again only ${took} ms after the cut`);
        return `playing again ${took} ms after the cut, given up at ${gaveup} ms; ${frozen} connection(s) frozen; ${after.tail}`;
    });

    await check('under a stranger\'s guesses at its number, a cut page resumes from a new address', async () => {
        before = await waitfor(page, 'a frame', s => s.state === 'playing', 2000);
        // Each of five addresses once a second, as long as the check runs: a token back in the
        // number's bucket is gone within 200 ms, so the page's new connection meets it empty.
        const low = Number(before.pid) & 0xffff;
        let n = 0, stop = false;
        const stranger = (async () => {
            while (!stop) {
                let guess = ((1 + Math.floor(Math.random() * 65535)) * 65536 + low) >>> 0;
                if (String(guess) === before.pid) guess = (guess + 65536) >>> 0;
                tryupgrade(`127.0.0.${3 + n++ % 5}`, guess);
                await sleep(200);
            }
        })();
        try {
            // 10 tokens, one back per 6 s: after 4 s the number's bucket is empty and kept so.
            await sleep(4000);
            const told = await tryupgrade('127.0.0.9', before.pid, '&key=');
            if (told.indexOf(BUSYCLOSE) < 0) throw new Error(`the number's bucket is not empty: a right id from elsewhere got ${told.length} bytes`);
            before = await waitfor(page, 'a frame', s => s.state === 'playing', 2000);
            const joined = count(serverlog(), ' [Http request] ');
            const cut = Date.now();
            relay.freeze();
            relay.from = '127.0.0.2';
            const after = await waitfor(page, 'playing again', s => s.state === 'playing' && s.frames > before.frames, 12000);
            const took = Date.now() - cut;
            if (after.pid !== before.pid) throw new Error(`pid ${before.pid} became ${after.pid}`);
            if (count(serverlog(), ' [Http request] ') !== joined) throw new Error('the page joined anew');
            if (count(serverlog(), `Resuming player ${before.pid}: its session went silent\n`) < 2)
                throw new Error('the server did not resume the player');
            if (took > RESUMED_WITHIN) throw new Error(`playing again only ${took} ms after the cut`);
            const key = await page.evaluate(() => localStorage.getItem('maze.key'));
            if (!/^[0-9a-f]{32}$/.test(key || '')) throw new Error(`no resume key stored: ${key}`);
            if (serverlog().includes(key)) throw new Error('the server logged the resume key');
            return `playing again ${took} ms after the cut, ${n} guesses so far`;
        } finally {
            stop = true;
            await stranger;
        }
    });

    let other;
    const joins = [];
    await check('a second tab with the same id is told the player plays elsewhere, and keeps the id', async () => {
        const refusals = () => count(serverlog(), 'Player with this pid already connected\n');
        const start = refusals();
        other = await context.newPage();
        other.on('pageerror', e => pageerrors.push(e.message));
        other.on('request', r => { if (r.headers().canijoinpls !== undefined) joins.push(r.url()); });
        await other.goto(`${ORIGIN}/`, { timeout: 10000 });
        await waitfor(other, 'the page to say its player plays elsewhere', s => /playing elsewhere/.test(s.status), 5000);
        // More refusals than would make it give a stale id up: it never joins anew.
        const want = start + REJOIN_AFTER + 1;
        for (const t0 = Date.now(); refusals() < want; await sleep(100))
            if (Date.now() - t0 > (REJOIN_AFTER + 1) * TAKEN_RETRY + 3000) throw new Error(`${refusals() - start} refusals`);
        const s = await sample(other);
        if (joins.length) throw new Error(`the second tab joined anew: ${joins}`);
        const stored = await other.evaluate(() => Object.values(localStorage));
        if (!stored.includes(before.pid)) throw new Error(`id ${before.pid} no longer stored (${stored})`);
        const first = await sample(page);
        if (first.state !== 'playing' || first.pid !== before.pid) throw new Error(`the first tab: ${first.state} ${first.pid}`);
        return `${refusals() - start} refusals, status "${s.status}"`;
    });

    await check('when the first tab leaves, the waiting one plays the player', async () => {
        const last = await sample(page);
        await page.close();
        const s = await waitfor(other, 'the second tab playing', s => s.state === 'playing', TAKEN_RETRY + 3000);
        if (s.pid !== before.pid) throw new Error(`pid ${s.pid}, not ${before.pid}`);
        if (s.x !== last.x || s.y !== last.y || s.window !== last.window) throw new Error(`moved: ${last.tail} then ${s.tail}`);
        if (joins.length) throw new Error(`joined anew: ${joins}`);
        return `pid ${s.pid}, ${s.tail}`;
    });

    await check('no script errors', async () => {
        if (pageerrors.length) throw new Error(pageerrors.join(' | '));
    });
} finally {
    if (context) await Promise.race([context.close(), sleep(5000)]).catch(() => {});
    relay.close();
    await stopserver(server);
    fs.rmSync(userdata, { recursive: true, force: true });
}

process.exit(finish('browser resume'));
