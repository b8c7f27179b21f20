// A trader's day in headless Chromium against the real server program on
// loopback with its paper account: the first visit's set-up (a refused form
// keeps its input and shows the server's sentence beside it), a test alert
// that ends filled and shows on the dashboard and in positions without a
// reload, the kill switch's banner refusing the next alert, a strategy mapped
// through the pickers (and the refusal to unmap an account that holds a
// position), the activity and journals, every view without page errors or
// failed requests, a session that ends (back to sign-in, then the same view)
// and a server that goes away (the last data kept, "Reconnecting").
//   node trading_browser_test.js SERVER_PROGRAM [SCREENSHOT_FOLDER]
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const path = require('path');
const { execFileSync } = require('child_process');
const { fill, finish, launch, said, startServer, stopServer, watch } = require('./browser_kit');

const [PROGRAM, SHOTS] = process.argv.slice(2);
const PW = 'correct horse battery';
const VIEWS = ['dashboard', 'orders', 'positions', 'strategies', 'accounts', 'signals', 'money', 'activity',
  'settings', 'users', 'machine'];

function sql(db, text) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, text], { encoding: 'utf8' }).trim();
}

function today() {
  return new Date(Date.now() + 5.5 * 3600e3).toISOString().slice(0, 10);
}

// A strategy whose name looks like markup, with a refused alert and a
// rejected order of today.
function seed(db) {
  const day = today();
  const inst = JSON.stringify({ exch: 'NFO', symbol: 'NIFTY', type: 'CE', expiry: '2031-01-30', strike: '24500', lot_size: 75 });
  const msg = JSON.stringify({ body: { reason: 'breakout', legs: [{ inst: JSON.parse(inst), side: 'sell', qty: 150 }] } });
  sql(db, `
    INSERT INTO strategies(id, name, source, code, enabled, settings, kill, added, created_at)
      VALUES('s1', 'Momentum <b>', 'zentrovia', 'M1', 0, '{}', 0, 1, '${day}');
    INSERT INTO alerts(id, source, kind, strategy, received_at, result, reason, detail, msg)
      VALUES('a1', 'zentrovia', 'entry', 's1', '${day}T09:15:00.000+05:30', 'refused', 'risk', '{}', '${msg.replace(/'/g, "''")}');
    INSERT INTO orders(order_ref, alert_id, strategy, account_ref, inst, side, qty, status, created_at, group_id, message)
      VALUES('o1', 'a1', 's1', 'nobody', '${inst}', 'sell', 150, 'rejected', '${day}T09:15:00.100+05:30', 'g1', 'RMS: margin');`);
}

async function go(page, name) {
  await page.click(`#nav a[href="#${name}"]`);
  await page.waitForFunction((n) => !document.querySelector(`#v-${n}`).hidden, { timeout: 10000 }, name);
  assert.equal(await page.$eval('#app', (e) => e.hidden), false);
}

async function texts(page, sel) {
  return page.$$eval(sel, (els) => els.map((e) => e.textContent));
}

// Sends the test form as it stands, to end with `lots` lots held.
async function sendTestAlert(page, lots) {
  await go(page, 'signals');
  await page.$eval('#test-alert .result', (e) => { e.textContent = ''; });
  await page.$eval('#test-alert [name=target_lots]', (e, n) => { e.value = n; }, String(lots));
  await page.click('#test-alert button');
}

async function main() {
  const srv = await startServer(PROGRAM);
  const db = path.join(srv.data, 'executor.db');
  seed(db);
  const browser = await launch();
  try {
    const page = await (await browser.createBrowserContext()).newPage();
    await page.setViewport({ width: 1366, height: 900 });
    page.on('dialog', (d) => d.accept());
    const problems = watch(page);

    // First visit: the set-up card. A name the server refuses keeps what was
    // typed and shows the server's sentence beside the form.
    await page.goto(srv.base + '/');
    await page.waitForSelector('#setup:not([hidden])');
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'setup.png') });
    await fill(page, '#setup', { username: 'desk one', password: PW, password2: PW });
    assert.match(await said(page, '#setup', /user name/), /bad/);
    assert.equal(await page.$eval('#setup [name=username]', (e) => e.value), 'desk one');
    await fill(page, '#setup', { username: 'desk.one' });
    await page.waitForSelector('#app:not([hidden])');
    assert.equal(await page.$eval('#who', (e) => e.textContent), 'desk.one (admin)');
    await page.evaluate(() => { window.sameDocument = true; });

    // Dashboard: names as text, never markup; the paper account.
    await page.waitForSelector('#d-strategies tr[data-strategy="s1"]');
    assert.equal(await page.$eval('#d-strategies tr[data-strategy="s1"] td', (e) => e.textContent), 'Momentum <b>');
    assert.equal(await page.$('#d-strategies b'), null);
    await page.waitForFunction(() => document.querySelector('#d-signals tbody').textContent.includes('refused'));
    assert.ok((await texts(page, '#d-accounts tbody td')).some((t) => t === 'paper'));

    // A test alert: decided, its order sent and filled, as the journal says.
    await sendTestAlert(page, 1);
    assert.match(await said(page, '#test-alert', 'Filled (1 order)', 20000), /ok/);
    const steps = await texts(page, '#test-steps li');
    assert.match(steps[0], /^Decided: traded/);
    assert.match(steps.join('\n'), /Filled: buy 1 lot NIFTY .* FUT on Paper 1/);
    // The position shows on the dashboard and in positions, no reload.
    await go(page, 'dashboard');
    await page.waitForFunction(() => {
      const cell = document.querySelector('#d-strategies tr[data-strategy="test:demo"] .open-legs');
      return cell && cell.textContent === '1';
    }, { timeout: 10000 });
    await go(page, 'positions');
    await page.waitForFunction(() => document.querySelectorAll('#p-open tbody tr').length === 1);
    const cells = await texts(page, '#p-open tbody td');
    assert.match(cells[2], /^NIFTY .*FUT$/);
    assert.deepEqual(cells.slice(3, 6), ['1', '75', '100.00']);

    // An option without its strike is refused beside the form, before deciding.
    await go(page, 'signals');
    await page.select('#test-alert [name=type]', 'CE');
    await page.click('#test-alert button');
    assert.match(await said(page, '#test-alert', 'An option needs its strike price.'), /bad/);
    await page.select('#test-alert [name=type]', 'FUT');

    // Kill switch: a red banner, the next alert refused with its reason.
    await go(page, 'dashboard');
    await page.click('#kill-on');
    await page.waitForSelector('#kill-banner:not([hidden])');
    assert.equal(await page.$eval('#st-trading', (e) => e.textContent), 'Kill switch ON');
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'kill-switch.png') });
    await sendTestAlert(page, 2);
    assert.match(await said(page, '#test-alert', /kill switch on/), /bad/);
    await page.click('#kill-release');
    await page.waitForSelector('#kill-banner', { hidden: true });
    assert.equal(sql(db, "SELECT v FROM kv WHERE k='kill_all'"), 'false');

    // A strategy mapped through the pickers, with a multiplier.
    await go(page, 'strategies');
    await page.click('#s-table tr[data-strategy="s1"] button[data-act="edit"]');
    await page.waitForSelector('#s-edit:not([hidden])');
    const paper = sql(db, "SELECT account_ref FROM accounts WHERE broker='paper'");
    await page.click(`#s-edit [name="acc:${paper}"]`);
    await page.$eval(`#s-edit [name="mult:${paper}"]`, (e) => { e.value = '2'; });
    await page.click('#s-edit [name=enabled]');
    await page.click('#s-edit button');
    await said(page, '#s-edit', 'Strategy saved');
    assert.equal(sql(db, "SELECT settings || ' ' || enabled FROM strategies WHERE id='s1'"),
      `{"accounts": [{"account_ref": "${paper}", "multiplier": 2}]} 1`);
    // Unmapping an account that holds the strategy's position is refused,
    // with the server's sentence beside the form; nothing changes.
    sql(db, `INSERT INTO book(strategy, account_ref, inst_key, inst, qty, avg_price, realized, updated_at)
             VALUES('s1', '${paper}', 'NFO|NIFTY|FUT|2031-03-27|', '{"exch": "NFO", "symbol": "NIFTY", "type": "FUT",
             "expiry": "2031-03-27", "lot_size": 75}', 75, '100', '0', '${today()}')`);
    await page.click(`#s-edit [name="acc:${paper}"]`);
    await page.click('#s-edit button');
    const refusal = await said(page, '#s-edit', /.{10,}/);
    assert.match(refusal, /bad/);
    assert.doesNotMatch(await page.$eval('#s-edit .result', (e) => e.textContent), /[{}]|^\d{3}/);
    assert.match(sql(db, "SELECT settings FROM strategies WHERE id='s1'"), new RegExp(paper));

    // Entries stopped from the strategy's row; its position closed from there.
    await page.click('#s-table tr[data-strategy="s1"] button[data-act="kill"]');
    await page.waitForFunction(() => document.querySelector('#s-table tr[data-strategy="s1"]').textContent.includes('stopped'));
    assert.equal(sql(db, "SELECT kill FROM strategies WHERE id='s1'"), '1');
    await page.click('#s-table tr[data-strategy="s1"] button[data-act="close"]');
    await page.waitForFunction(() => /1 close order sent/.test(document.body.textContent), { timeout: 10000 });
    assert.equal(sql(db, "SELECT count(*) FROM orders WHERE strategy='s1' AND purpose != 'open'"), '1');

    // The executor tag, cleaned by the server; the machine identity.
    await go(page, 'settings');
    await fill(page, '#settings-form', { tag: '  Desk   One ' });
    await said(page, '#settings-form', 'Settings saved');
    assert.equal(await page.$eval('#settings-form [name=tag]', (e) => e.value), 'Desk One');
    await go(page, 'machine');
    await page.waitForFunction(() => document.querySelectorAll('#machine-table tbody tr').length === 3);
    await page.click('#machine-detect');
    await page.waitForFunction(() => document.querySelector('#v-machine .result').textContent === 'Machine identity detected');

    // Activity: the refused alert with its rejected order; the audit journal.
    await go(page, 'activity');
    await page.waitForFunction(() => document.querySelector('#activity-list').textContent.includes('RMS: margin'));
    await page.select('#journal-pick [name=journal]', 'audit');
    await page.click('#journal-pick button');
    await page.waitForFunction(() => document.querySelector('#journal-table tbody').textContent.includes('setup admin'));

    // Every view, twice round the refresh, without a page error or a failed
    // request; screenshots when asked for.
    for (const name of VIEWS) {
      await go(page, name);
      await new Promise((r) => setTimeout(r, 600));
      if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
    }
    await page.setViewport({ width: 390, height: 844 });
    await go(page, 'dashboard');
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'dashboard-phone.png'), fullPage: true });
    await page.setViewport({ width: 1366, height: 900 });
    assert.deepEqual(problems, []);

    // A session that ends elsewhere: back to sign-in, then to the same view.
    await go(page, 'positions');
    await page.evaluate(() => fetch('/api/logout', { method: 'POST' }));
    await page.waitForSelector('#login:not([hidden])', { timeout: 10000 });
    await fill(page, '#login', { username: 'desk.one', password: PW });
    await page.waitForSelector('#app:not([hidden]) #v-positions:not([hidden])');
    assert.equal(await page.evaluate(() => window.sameDocument), true);

    // The server goes away: the last data stays, the header says so.
    await go(page, 'dashboard');
    const legs = await page.$eval('#t-legs', (e) => e.textContent);
    stopServer(srv.port);
    await page.waitForSelector('#st-conn:not([hidden])', { timeout: 15000 });
    assert.equal(await page.$eval('#t-legs', (e) => e.textContent), legs);
    console.log('trading screens: all checks passed');
  } finally {
    await browser.close();
  }
}

finish(main);
