// The dashboard in headless Chromium over a busy book: 20 strategies, 5
// accounts and 2,000 orders (with today's alerts and open positions) seeded
// into a fresh data folder, served by the real server program on loopback.
// Reports, for a signed-in load of the page: first contentful paint, the
// time until the dashboard's tables are filled and the bytes transferred;
// for the refresh that runs every few seconds: the page's own script time
// on answers already fetched (reading the JSON, comparing, drawing), median
// and worst of 20 (3 with BENCH_QUICK=1), as refreshes come and with every
// table redrawn.
//   node bench/ui_dashboard.js build/release/bin/zentrovia-executor-server
// Needs the npm peers of tests/peers (npm ci there) and the sqlite3 tool.
'use strict';
const path = require('path');
const { execFileSync } = require('child_process');

const peers = path.join(__dirname, '..', 'tests', 'peers');
const { launch, startServer, finish } = require(path.join(peers, 'browser_kit'));

const PROGRAM = process.argv[2];
const PW = 'correct horse battery';
const STRATEGIES = 20;
const ACCOUNTS = 5;
const ORDERS = 2000;
// Refreshes timed each way; BENCH_QUICK=1: a few, to see the benchmark run.
const REFRESHES = process.env.BENCH_QUICK === '1' ? 3 : 20;

function today() {
  return new Date(Date.now() + 5.5 * 3600e3).toISOString().slice(0, 10);
}

function seed(db) {
  const day = today();
  const q = (s) => `'${String(s).replace(/'/g, "''")}'`;
  const option = (strike) => JSON.stringify({ exch: 'NFO', symbol: 'NIFTY', type: 'CE', expiry: '2031-01-30', strike: String(strike), lot_size: 75 });
  const rows = ['BEGIN;'];
  const accounts = [];
  for (let a = 1; a <= ACCOUNTS; a++) {
    accounts.push(`bench_${a}`);
    rows.push(`INSERT INTO accounts(account_ref, broker, label, client_code, multiplier, enabled, mode, kill, risk, draft, created_at)
      VALUES('bench_${a}', 'paper', 'Paper desk ${a}', '', 1.0, 1, 'paper', 0, '{}', 0, '${day}');`);
  }
  for (let s = 1; s <= STRATEGIES; s++) {
    const mapping = JSON.stringify({ accounts: accounts.slice(0, 1 + (s % ACCOUNTS)).map((r) => ({ account_ref: r, multiplier: 1 })) });
    rows.push(`INSERT INTO strategies(id, name, source, code, enabled, settings, kill, added, created_at)
      VALUES('s${s}', 'Strategy ${s} with a longer name', 'zentrovia', 'C${s}', 1, ${q(mapping)}, 0, 1, '${day}');`);
    for (let l = 0; l < 3; l++) {
      const strike = 24000 + 100 * (s + l);
      rows.push(`INSERT INTO book(strategy, account_ref, inst_key, inst, qty, avg_price, realized, updated_at)
        VALUES('s${s}', 'bench_${1 + (s % ACCOUNTS)}', 'NFO|NIFTY|CE|2031-01-30|${strike}', ${q(option(strike))}, ${75 * (l + 1)},
          '101.5', '250', '${day}');`);
    }
  }
  for (let i = 0; i < ORDERS; i++) {
    const s = 1 + (i % STRATEGIES);
    const strike = 24000 + 100 * (s + (i % 3));
    const at = `${day}T${String(9 + Math.floor(i / 360)).padStart(2, '0')}:${String(Math.floor(i / 6) % 60).padStart(2, '0')}:` +
      `${String((i * 7) % 60).padStart(2, '0')}.000+05:30`;
    const alert = `b${Math.floor(i / 4)}`;
    if (i % 4 === 0) {
      const msg = JSON.stringify({ body: { legs: [{ inst: JSON.parse(option(strike)), side: 'buy', qty: 75 }] } });
      rows.push(`INSERT INTO alerts(id, source, kind, strategy, received_at, result, reason, detail, msg)
        VALUES('${alert}', 'zentrovia', 'entry', 's${s}', '${at}', '${i % 12 === 0 ? 'refused' : 'traded'}', '', '{}', ${q(msg)});`);
    }
    const working = i % 50 === 0;
    rows.push(`INSERT INTO orders(order_ref, alert_id, strategy, account_ref, inst_key, inst, side, qty, price, purpose, status,
        filled_qty, avg_price, created_at, group_id, message)
      VALUES('o${i}', '${alert}', 's${s}', 'bench_${1 + (i % ACCOUNTS)}', 'NFO|NIFTY|CE|2031-01-30|${strike}', ${q(option(strike))},
        'buy', 75, '101.5', 'open', '${working ? 'open' : 'complete'}', ${working ? 0 : 75}, '101.45', '${at}', 'g${i}', '');`);
  }
  rows.push('COMMIT;');
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', db], { input: rows.join('\n') });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Refreshes timed inside the page on the server's answers taken beforehand
// and handed back at once, so that only the page's own work counts.
function timedRefreshes(page, redraw) {
  return page.evaluate(async (all, rounds) => {
    const { forget } = await import('/dom.js');
    const { refresh } = await import('/page.js');
    const answers = {};
    for (const p of ['/api/state', '/api/alerts?limit=30']) answers[p] = await (await fetch(p)).text();
    const real = window.fetch;
    window.fetch = async (p, o) => (answers[p] ? new Response(answers[p], { status: 200 }) : real(p, o));
    const costs = [];
    try {
      for (let i = 0; i < rounds; i++) {
        if (all) for (const t of document.querySelectorAll('table, ul, dl')) forget(t);
        const t0 = performance.now();
        await refresh();
        costs.push(performance.now() - t0);
      }
    } finally {
      window.fetch = real;
    }
    return costs;
  }, redraw, REFRESHES);
}

async function main() {
  const srv = await startServer(PROGRAM);
  seed(path.join(srv.data, 'executor.db'));
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1366, height: 900 });
    await page.goto(srv.base + '/');
    await page.waitForSelector('#setup:not([hidden])');
    await page.type('#setup [name=username]', 'admin');
    await page.type('#setup [name=password]', PW);
    await page.type('#setup [name=password2]', PW);
    await page.click('#setup button');
    await page.waitForSelector('#app:not([hidden])');

    // A signed-in load, with every byte on the wire counted.
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    let bytes = 0;
    const urls = new Map();
    const sizes = [];
    cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, new URL(e.request.url).pathname));
    cdp.on('Network.loadingFinished', (e) => {
      bytes += e.encodedDataLength;
      sizes.push(`${urls.get(e.requestId)} ${(e.encodedDataLength / 1000).toFixed(1)}`);
    });
    await page.evaluate(() => { location.hash = 'dashboard'; });
    await new Promise((r) => setTimeout(r, 500));
    bytes = 0;
    sizes.length = 0;
    await page.reload();
    await page.waitForFunction((n) => document.querySelectorAll('#d-strategies tbody tr').length === n &&
      document.querySelectorAll('#d-signals tbody tr').length > 0, { timeout: 30000 }, STRATEGIES);
    const drawn = await page.evaluate(() => performance.now());
    const fcp = await page.evaluate(() => (performance.getEntriesByName('first-contentful-paint')[0] || {}).startTime);
    const loadBytes = bytes;
    const calls = await page.evaluate(() => performance.getEntriesByType('resource')
      .map((r) => `${new URL(r.name).pathname} ${r.startTime.toFixed(0)}-${r.responseEnd.toFixed(0)} ms`));
    await new Promise((r) => setTimeout(r, 1500));  // the page's own first refreshes settle

    const quiet = await timedRefreshes(page, false);
    const redrawn = await timedRefreshes(page, true);
    const whole = await page.evaluate(async () => {
      const { refresh } = await import('/page.js');
      const t0 = performance.now();
      await refresh();
      return performance.now() - t0;
    });
    const orders = await page.evaluate(async () => (await (await fetch('/api/orders?limit=2000')).json()).length);
    const t0 = await page.evaluate(() => performance.now());
    await page.evaluate(() => { location.hash = 'orders'; });
    await page.waitForFunction(() => document.querySelectorAll('#o-table tbody tr').length === 100, { timeout: 30000 });
    const t1 = await page.evaluate(() => performance.now());

    const ms = (x) => `${x.toFixed(1)} ms`;
    console.log(`dashboard over ${STRATEGIES} strategies, ${ACCOUNTS} accounts, ${orders} orders`);
    console.log(`first contentful paint: ${ms(fcp)} (target < 300 ms)`);
    console.log(`dashboard filled: ${ms(drawn)} after navigation (server answers included)`);
    console.log(`requests of the load (start-end after navigation): ${calls.join(', ')}`);
    console.log(`page load transfer: ${(loadBytes / 1000).toFixed(1)} kB (target < 150 kB): ${sizes.slice(0, 9).join(' kB, ')} kB`);
    console.log(`refresh script time, nothing changed: median ${ms(median(quiet))}, worst ${ms(Math.max(...quiet))}`);
    console.log(`refresh script time, every table redrawn: median ${ms(median(redrawn))}, worst ${ms(Math.max(...redrawn))} (target < 50 ms)`);
    console.log(`one refresh with the server's answers (wall clock): ${ms(whole)}`);
    console.log(`orders view, 2,000 fetched and 100 drawn (wall clock): ${ms(t1 - t0)}`);
  } finally {
    await browser.close();
  }
}

finish(main);
