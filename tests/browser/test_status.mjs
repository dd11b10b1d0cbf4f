// The status page in a real browser against the real server with bots playing: it must load
// without a console error, ask for nothing but /metrics, show the numbers /metrics gives, move its
// plots as the game goes on, and show each worker and their sum when the series carry a worker label.
//
//   node tests/browser/test_status.mjs <mazeserver> <artifact-dir> [chromium|firefox]
//
// Run inside a private network namespace (the port is fixed). Prints one PASS/FAIL line per check
// and exits non-zero if any failed. The artifact dir receives the server log, the bots' output and
// screenshots of the page live (status.png) and with the worker fixture (workers.png).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ORIGIN, launchchromium, launchfirefox, mkchecks, sleep, startserver, stopserver, waitport } from './harness.mjs';

const DEADLINE_MS = 120000; // a hung browser or server must not stall CI
const BOTS = 30;
const CMDRATE = 2; // commands per bot per second

const [serverbin, artdir, engine = 'chromium'] = process.argv.slice(2);
if (!serverbin || !artdir || !['chromium', 'firefox'].includes(engine)) {
    console.error('usage: node test_status.mjs <mazeserver> <artifact-dir> [chromium|firefox]');
    process.exit(2);
}
fs.mkdirSync(artdir, { recursive: true });

let server = null, bots = null, context = null, browser = null, page;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'mazestatus-'));

function killall() {
    if (bots && bots.exitCode === null) bots.kill('SIGKILL');
    const ff = browser?.process();
    if (ff && ff.exitCode === null) {
        try {
            process.kill(-ff.pid, 'SIGKILL'); // Firefox leads a process group with its content processes
        } catch { /* already gone */ }
    }
}

const deadline = setTimeout(() => {
    console.log(`FAIL whole run: not finished after ${DEADLINE_MS / 1000} s`);
    killall();
    if (server) server.kill('SIGKILL');
    process.exit(1);
}, DEADLINE_MS);
deadline.unref();

const { check, finish } = mkchecks(artdir, () => page);
const errors = [];
const foreign = [];

// /metrics as the page reads it: name{labels} -> value.
async function metrics() {
    const text = await (await fetch(`${ORIGIN}/metrics`)).text();
    const m = {};
    for (const line of text.split('\n')) {
        const r = /^(\S+?)\s+(\S+)$/.exec(line);
        if (r && line[0] !== '#') m[r[1]] = Number(r[2]);
    }
    return m;
}

// Every figure cell the page shows: {col: {fig: value}}.
const cells = () => page.evaluate(() => {
    const out = {};
    for (const td of document.querySelectorAll('td[data-fig]'))
        (out[td.dataset.col] ??= {})[td.dataset.fig] = td.dataset.value === undefined ? null : Number(td.dataset.value);
    return out;
});
const polls = async () => Number(await page.evaluate(() => document.body.dataset.polls));

async function nextpoll(n = 1, ms = 10000) {
    const want = (await polls()) + n;
    for (const t0 = Date.now(); Date.now() - t0 < ms; await sleep(50))
        if ((await polls()) >= want) return;
    throw new Error(`the page did not poll ${n} more time(s) within ${ms} ms`);
}

// What the frames panel's canvas shows, as a short digest of its pixels and a count of the
// pixels in the colour of its first line.
const canvasnow = () => page.evaluate(() => {
    const c = document.querySelector('#frames canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let h = 0, line = 0;
    for (let i = 0; i < d.length; i += 4) {
        h = (h * 31 + d[i] + d[i + 1] * 7 + d[i + 2] * 13) >>> 0;
        if (d[i] > 230 && d[i + 1] > 160 && d[i + 1] < 200 && d[i + 2] > 50 && d[i + 2] < 100) line++;
    }
    return { h, line };
});

function near(what, got, want, tol) {
    if (!(Math.abs(got - want) <= tol * Math.max(Math.abs(want), 1e-9)))
        throw new Error(`${what}: the page shows ${got}, /metrics gives ${want} (tolerance ${tol * 100} %)`);
}

try {
    server = startserver(serverbin, path.join(artdir, 'server.log'), ['--quiet-log']);
    await check('server accepts on port 50200', () => waitport(server));

    await check(`${engine} starts`, async () => {
        if (engine === 'chromium') {
            ({ context, page } = await launchchromium(path.join(tmp, 'profile'), {
                viewport: { width: 1280, height: 1000 },
            }));
        } else {
            ({ browser, page } = await launchfirefox(tmp, artdir));
            await page.setViewport({ width: 1280, height: 1000 });
        }
        page.setDefaultTimeout(10000);
        page.on('console', m => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
        page.on('pageerror', e => errors.push(`uncaught: ${e.message}`));
        // The empty icon is a data: URL, which Firefox reports as a request though nothing leaves the tab.
        page.on('request', r => { if (!/^data:/.test(r.url()) && !r.url().startsWith(`${ORIGIN}/`)) foreign.push(r.url()); });
        return engine === 'chromium' ? context.browser()?.version() : browser.version();
    });

    await check('status page loads and polls', async () => {
        const resp = await page.goto(`${ORIGIN}/status`);
        if (resp.status() !== 200) throw new Error(`status ${resp.status()}`);
        const type = resp.headers()['content-type'];
        if (type !== 'text/html; charset=utf-8') throw new Error(`content-type ${type}`);
        await nextpoll(1);
        const state = await page.evaluate(() => document.body.dataset.state);
        if (state !== 'ok') throw new Error(`state ${state}`);
        return `${await page.evaluate(() => document.querySelectorAll('canvas').length)} plots`;
    });

    await check(`${BOTS} bots come up`, async () => {
        bots = spawn(path.join(path.dirname(path.resolve(serverbin)), 'mazebot'),
            ['-n', String(BOTS), '--ramp', '100', '--duration', '60', '--cmd-rate', String(CMDRATE)],
            { stdio: ['ignore', fs.openSync(path.join(artdir, 'bots.out'), 'w'), fs.openSync(path.join(artdir, 'bots.err'), 'w')] });
        for (const t0 = Date.now(); Date.now() - t0 < 15000; await sleep(100))
            if ((await metrics()).mazeserver_sessions === BOTS) return;
        throw new Error(`not ${BOTS} sessions within 15 s`);
    });

    await check('the page shows what /metrics gives at the same moment', async () => {
        // Two polls with every bot in play, so the rates span an interval of steady play.
        await nextpoll(2);
        const before = await metrics();
        const t0 = Date.now();
        await nextpoll(1);
        const shown = (await cells()).all;
        const m = await metrics();
        const dt = (Date.now() - t0) / 1000;
        // What holds still while the same bots play matches exactly.
        const exact = [
            ['players with a session', shown.withsession, m.mazeserver_sessions],
            ['players without', shown.without, m.mazeserver_players - m.mazeserver_sessions],
            ['joins in all', shown['total.joins'], m.mazeserver_joins_total],
            ['upgrades in all', shown['total.upgrades'], m.mazeserver_upgrades_total],
            ['resumptions in all', shown['total.resumed'], m.mazeserver_players_resumed_total],
            ['slow readers in all', shown['total.slowdrops'], m.mazeserver_slow_readers_dropped_total],
            ['log lines dropped in all', shown['total.logdropped'], m.mazeserver_log_lines_dropped_total],
        ];
        for (const [what, got, want] of exact)
            if (got !== want) throw new Error(`${what}: the page shows ${got}, /metrics gives ${want}`);
        // Rates: the page's last interval against ours over about the same stretch of play.
        near('frames per second', shown.delivered + shown.held,
            (m.mazeserver_frames_sent_total - before.mazeserver_frames_sent_total) / dt, 0.2);
        near('frames per second against the tick', shown.delivered + shown.held, BOTS * 5, 0.2);
        near('commands per second', shown.commands,
            (m.mazeserver_commands_total - before.mazeserver_commands_total) / dt, 0.35);
        near('resident memory', shown.rss, m.process_resident_memory_bytes / 1048576, 0.1);
        if (!(shown.tickmedian > 0 && shown.tickworst > 0)) throw new Error(`tick median ${shown.tickmedian}, worst ${shown.tickworst}`);
        if (shown.delivery !== 100) throw new Error(`delivery ${shown.delivery} % on loopback`);
        return `${shown.withsession} players, ${(shown.delivered + shown.held).toFixed(1)} frames/s, ` +
            `${shown.commands.toFixed(1)} commands/s, tick ${shown.tickmedian.toFixed(3)}/${shown.tickworst.toFixed(3)} ms`;
    });

    await check('plots move while bots play', async () => {
        const a = await canvasnow();
        await nextpoll(2);
        const b = await canvasnow();
        if (a.h === b.h) throw new Error('the frames plot did not change over two polls');
        // Ten minutes span the canvas, so the few seconds of play so far are a short stretch of line.
        if (b.line < 8) throw new Error(`only ${b.line} pixels of the frames line`);
        await page.screenshot({ path: path.join(artdir, 'status.png') });
        return `${b.line} line pixels; status.png`;
    });

    await check('no request to anything but the server', async () => {
        if (foreign.length) throw new Error(foreign.join(' '));
    });

    // Workers do not exist in this server yet: a fixture of worker-labelled series is handed to the
    // page's own reading code, with its polling stopped so that the live server does not interfere.
    await check('worker-labelled series show each worker and their sum', async () => {
        const series = (w, k) => [
            `mazeserver_players{worker="${w}"} ${10 * k + w}`, `mazeserver_sessions{worker="${w}"} ${8 * k + w}`,
            `mazeserver_joins_total{worker="${w}"} ${100 * k * (w + 1)}`,
            `mazeserver_refused_total{worker="${w}",reason="per_address"} ${4 * k * (w + 1)}`,
            `mazeserver_tick_duration_worst_seconds{worker="${w}"} ${0.001 * (w + 1)}`,
        ];
        const at = k => [...series(0, k), ...series(1, k), 'process_resident_memory_bytes 1048576'].join('\n');
        const got = await page.evaluate(([one, two]) => {
            window.fetch = () => new Promise(() => {});
            last = null;
            history.length = 0;
            reasons = [];
            take(one, 1000);
            take(two, 1002);
            const heads = [...document.querySelectorAll('#players th')].map(th => th.textContent).slice(1);
            const out = {};
            for (const td of document.querySelectorAll('td[data-fig]'))
                (out[td.dataset.col] ??= {})[td.dataset.fig] = td.dataset.value === undefined ? null : Number(td.dataset.value);
            return { heads, out };
        }, [at(1), at(2)]);
        if (`${got.heads}` !== 'worker 0,worker 1,all') throw new Error(`columns ${got.heads}`);
        const want = {
            0: { withsession: 16, without: 4, joins: 50, 'refused.per_address': 2, tickworst: 1 },
            1: { withsession: 17, without: 4, joins: 100, 'refused.per_address': 4, tickworst: 2 },
            all: { withsession: 33, without: 8, joins: 150, 'refused.per_address': 6, tickworst: 2, rss: 1 },
        };
        for (const [col, figs] of Object.entries(want))
            for (const [fig, v] of Object.entries(figs))
                if (Math.abs(got.out[col]?.[fig] - v) > 1e-9) throw new Error(`${col} ${fig}: ${got.out[col]?.[fig]}, want ${v}`);
        await page.screenshot({ path: path.join(artdir, 'workers.png') });
        return 'workers.png';
    });

    await check('no console errors and no uncaught exceptions', async () => {
        if (errors.length) throw new Error(errors.join(' | '));
    });
} finally {
    if (context) await Promise.race([context.close(), sleep(5000)]).catch(() => {});
    if (browser) await Promise.race([browser.close(), sleep(5000)]).catch(() => {});
    killall();
    await stopserver(server);
    fs.rmSync(tmp, { recursive: true, force: true });
}

process.exit(finish(`browser status ${engine}`));
