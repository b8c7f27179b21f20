// How long a stop (SIGTERM) takes, from the signal to the process's exit:
// an idle server; a server with headless Chromium signed in on the
// dashboard, the signal sent while one of its refreshes is in flight; and a
// server whose test alert was sent 10 ms before the signal, its placement
// still waiting. Each case runs RUNS times (5 unless told) on a fresh data
// folder, the server's clock on a trading day's morning (libfaketime, as
// the browser tests run it); prints each case's median and range.
//   RUNS=5 node bench/server_stop.js build/release/bin/zentrovia-executor-server
// Needs the npm peers of tests/peers (npm ci there) and the build's target
// real_timerfd beside the program's.
'use strict';
const path = require('path');
const { spawn } = require('child_process');

const peers = path.join(__dirname, '..', 'tests', 'peers');
const { launch, startServer, serverChild, serverClock, finish, fill } = require(path.join(peers, 'browser_kit'));

const PROGRAM = process.argv[2];
// BENCH_QUICK=1: one run of each case, to see the benchmark run.
const RUNS = Number(process.env.RUNS || (process.env.BENCH_QUICK === '1' ? 1 : 5));
const PW = 'correct horse battery';

// Milliseconds from SIGTERM to the exit of `child`, and its exit code.
// With TRACE set to a file prefix, strace follows the stop into
// <prefix>.<case>.<run> (which calls it waits in, and when).
async function stopTimed(child, trace) {
  if (trace) {
    spawn('strace', ['-f', '-tt', '-T', '-p', String(child.pid), '-o', trace], { stdio: 'ignore' });
    await new Promise((r) => setTimeout(r, 500));
  }
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    child.once('exit', (code, signal) => resolve({ ms: Number(process.hrtime.bigint() - t0) / 1e6, code, signal }));
    child.kill('SIGTERM');
  });
}

async function signedIn(browser, srv) {
  const page = await (await browser.createBrowserContext()).newPage();
  await page.setViewport({ width: 1440, height: 900 });
  await page.goto(srv.base + '/');
  await page.waitForSelector('#setup:not([hidden])');
  await fill(page, '#setup', { username: 'desk', password: PW, password2: PW });
  await page.waitForSelector('#app:not([hidden])');
  return page;
}

const CASES = {
  // Nothing connected.
  async idle() {
    return {};
  },
  // The dashboard open: the signal goes out as its next /api/state leaves.
  async browser(browser, srv) {
    const page = await signedIn(browser, srv);
    await new Promise((r) => setTimeout(r, 1500));  // its first refreshes and marks settle
    await new Promise((resolve) => {
      const seen = (req) => {
        if (!req.url().endsWith('/api/state')) return;
        page.off('request', seen);
        resolve();
      };
      page.on('request', seen);
    });
    return { page };
  },
  // A test alert sent from the Signals view 10 ms before the signal.
  async alert(browser, srv) {
    const page = await signedIn(browser, srv);
    await page.evaluate(() => { location.hash = 'signals'; });
    await page.waitForSelector('#test-alert:not([hidden]) button');
    const values = { kind: 'entry', side: 'buy', lots: '1', target_lots: '1', price: '100', exch: 'NFO', type: 'FUT',
      strike: '', lot_size: '75', strategy: 'demo', symbol: 'NIFTY', expiry: '2027-01-28' };
    for (const [name, value] of Object.entries(values)) {
      await page.$eval(`#test-alert [name=${name}]`, (e, v) => { e.value = v; }, value);
    }
    await page.click('#test-alert button');
    await new Promise((r) => setTimeout(r, 10));
    return { page };
  },
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const clock = serverClock();
  const browser = await launch();
  try {
    for (const [name, prepare] of Object.entries(CASES)) {
      const times = [];
      for (let i = 0; i < RUNS; i++) {
        clock.set('2026-12-29', '10:00');
        const srv = await startServer(PROGRAM, clock.env);
        const child = serverChild(srv.port);
        const { page } = await prepare(browser, srv);
        const { ms, code } = await stopTimed(child, process.env.TRACE && `${process.env.TRACE}.${name}.${i}`);
        if (code !== 0 && !process.env.TRACE) throw new Error(`${name}: the server exited with ${code}`);
        times.push(ms);
        if (page) await page.browserContext().close();
      }
      const f = (x) => x.toFixed(1);
      console.log(`stop, ${name}: median ${f(median(times))} ms, ${f(Math.min(...times))}–${f(Math.max(...times))} ms ` +
        `over ${RUNS} runs (${times.map(f).join(', ')})`);
    }
  } finally {
    await browser.close();
  }
}

finish(main);
