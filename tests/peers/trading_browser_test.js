// A trader's day in headless Chromium against the real server program on
// loopback with its paper account: the first visit's set-up (a refused form
// keeps its input and shows the server's sentence beside it), a test alert
// that ends filled and shows on the dashboard and in positions without a
// reload, the kill switch's banner refusing the next alert, a strategy mapped
// through the pickers (and the refusal to unmap an account that holds a
// position), the activity and journals, every view without page errors or
// failed requests, a session that ends (back to sign-in, then the same view)
// and a server that goes away (the last data kept, "Reconnecting"). Then
// round two: refusals in words (an impossible paper contract, a missed exit
// in today's signals), the test form kept across a reload, brokers that
// can't be reached or whose login window is closed, the market pill on a
// weekend, switched-off features, and the 390 px phone layout. Round three:
// the dashboard's last signals in sentences, an Accounts table that fits
// beside a failed automatic login, the settings forms (a refusal beside each
// field, then a save), parked controls as one line each, controls only for
// an account's own login method, orders as cards on a phone and a phone
// header of two short rows. Round four, on a second server whose clock is moved
// (libfaketime) through an index contract's expiry day and the day after:
// alerts that trade nothing are never told as traded, an exit after the
// contract's own 15:30 close names it, a close the paper exchange refuses
// after that close is told in red with the position still open, and the
// next day a carried position with no price today closes at its mark.
//   node trading_browser_test.js SERVER_PROGRAM [SCREENSHOT_FOLDER]
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const path = require('path');
const fs = require('fs');
const os = require('os');
const { execFileSync } = require('child_process');
const { click, fill, finish, freePort, launch, ready, said, serverClock, startServer, stopServer, watch } = require('./browser_kit');

const [PROGRAM, SHOTS] = process.argv.slice(2);
const PW = 'correct horse battery';
const VIEWS = ['dashboard', 'orders', 'positions', 'strategies', 'accounts', 'signals', 'money', 'activity',
  'settings', 'users', 'machine'];
const EVERY_VIEW = [...VIEWS, 'https', 'cloud', 'pair'];

function sql(db, text) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, text], { encoding: 'utf8' }).trim();
}

function today() {
  return new Date(Date.now() + 5.5 * 3600e3).toISOString().slice(0, 10);
}

// A strategy whose name looks like markup, with a refused alert and a
// rejected order of today, and an exit that came after the exit time.
function seed(db) {
  const day = today();
  const inst = JSON.stringify({ exch: 'NFO', symbol: 'NIFTY', type: 'CE', expiry: '2031-01-30', strike: '24500', lot_size: 75 });
  const msg = JSON.stringify({ body: { reason: 'breakout', legs: [{ inst: JSON.parse(inst), side: 'sell', qty: 150 }] } });
  sql(db, `
    INSERT INTO strategies(id, name, source, code, enabled, settings, kill, added, created_at)
      VALUES('s1', 'Momentum <b>', 'zentrovia', 'M1', 0, '{}', 0, 1, '${day}');
    INSERT INTO alerts(id, source, kind, strategy, received_at, result, reason, detail, msg)
      VALUES('a1', 'zentrovia', 'entry', 's1', '${day}T09:15:00.000+05:30', 'refused', 'risk', '{}', '${msg.replace(/'/g, "''")}');
    INSERT INTO alerts(id, source, kind, strategy, received_at, result, reason, detail, msg)
      VALUES('a2', 'zentrovia', 'exit', 's1', '${day}T19:47:00.000+05:30', 'expired', 'missed', '{}', '{}');
    INSERT INTO orders(order_ref, alert_id, strategy, account_ref, inst, side, qty, status, created_at, group_id, message)
      VALUES('o1', 'a1', 's1', 'nobody', '${inst}', 'sell', 150, 'rejected', '${day}T09:15:00.100+05:30', 'g1', 'RMS: margin');`);
}

async function go(page, name) {
  // On a phone the views are behind the menu button.
  if (await page.$eval('#nav-menu', (b) => getComputedStyle(b).display !== 'none')) {
    if (!(await page.$eval('#nav', (n) => n.classList.contains('open')))) await click(page, '#nav-menu');
  }
  // The views' links are at the top of the page, under its sticky header.
  await page.evaluate(() => window.scrollTo(0, 0));
  await click(page, `#nav a[href="#${name}"]`);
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
  await click(page, '#test-alert button');
}

// A card's own result line once it reads `pattern`; the class it has.
async function cardSaid(page, card, pattern, timeout = 15000) {
  await page.waitForFunction((sel, p) => {
    const out = document.querySelector(`${sel} > .result`);
    return out && new RegExp(p).test(out.textContent);
  }, { timeout }, card, pattern.source);
  return page.$eval(`${card} > .result`, (e) => [e.textContent, e.className]);
}

// A live account saved through the API the form uses; its card's selector.
async function liveAccount(page, body) {
  const ref = await page.evaluate(async (b) => (await (await fetch('/api/accounts', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) })).json()).account_ref, body);
  assert.ok(ref, 'the account was not saved');
  return `.account-card[data-ref="${ref}"]`;
}

// Waits until the open view's loads have ended.
async function settled(page, name) {
  await page.waitForFunction((n) => document.querySelector(`#v-${n}`).getAttribute('aria-busy') !== 'true',
    { timeout: 15000 }, name);
}

// Screenshots of the views at one width, when asked for.
async function shots(page, width, names) {
  if (!SHOTS) return;
  await page.setViewport({ width, height: 900 });
  for (const name of names) {
    await go(page, name);
    await settled(page, name);
    await page.screenshot({ path: path.join(SHOTS, `${name}-${width}.png`), fullPage: true });
  }
}

// The widths of a table and of the box it scrolls in; the controls of the
// table that end past the box's right edge.
async function tableFit(page, table) {
  return page.$eval(table, (t) => {
    const box = t.closest('.scroll').getBoundingClientRect();
    const past = [...t.querySelectorAll('button')].filter((b) => b.getBoundingClientRect().right > box.right + 0.5)
      .map((b) => b.textContent);
    return { table: Math.round(t.getBoundingClientRect().width), box: Math.round(box.width), past,
      page: document.documentElement.scrollWidth <= window.innerWidth };
  });
}

async function main() {
  if (SHOTS) fs.mkdirSync(SHOTS, { recursive: true });
  // Broker hosts pointed at a port nothing listens on: Dhan's API for the
  // executor, Zerodha's login page for the browser.
  const closed = await freePort();
  const srv = await startServer(PROGRAM, { EXECUTOR_BROKER_HOSTS:
    `https://auth.dhan.co=http://127.0.0.1:${closed},https://api.kite.trade=http://127.0.0.1:${closed}` });
  const db = path.join(srv.data, 'executor.db');
  seed(db);
  const browser = await launch([`--host-resolver-rules=MAP kite.zerodha.com 127.0.0.1:${closed}`]);
  try {
    const page = await (await browser.createBrowserContext()).newPage();
    await page.setViewport({ width: 1366, height: 900 });
    let pasted = null;  // what the next prompt is answered with
    page.on('dialog', (d) => (d.type() === 'prompt' ? d.accept(pasted || '') : d.accept()));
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
    await click(page, '#test-alert button');
    assert.match(await said(page, '#test-alert', 'An option needs its strike price.'), /bad/);
    await page.select('#test-alert [name=type]', 'FUT');

    // Kill switch: a red banner, the next alert refused with its reason.
    await go(page, 'dashboard');
    await click(page, '#kill-on');
    await page.waitForSelector('#kill-banner:not([hidden])');
    assert.equal(await page.$eval('#st-trading', (e) => e.textContent), 'Kill switch ON');
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'kill-switch.png') });
    await sendTestAlert(page, 2);
    assert.match(await said(page, '#test-alert', 'Not traded: The kill switch is on: new entries are refused.'), /bad/);
    await click(page, '#kill-release');
    await page.waitForSelector('#kill-banner', { hidden: true });
    assert.equal(sql(db, "SELECT v FROM kv WHERE k='kill_all'"), 'false');

    // A contract that cannot exist is refused on paper with its sentence
    // (typed in lower case, upper-cased on sending); a new request clears
    // the last one's steps.
    await go(page, 'signals');
    await page.$eval('#test-alert [name=strategy]', (e) => { e.value = 'typo'; });
    await page.$eval('#test-alert [name=symbol]', (e) => { e.value = 'foobarxyz'; });
    await sendTestAlert(page, 1);
    assert.match(await said(page, '#test-alert', /FOOBARXYZ is not an index or stock with derivatives on NSE/, 20000), /bad/);
    assert.equal(await page.$eval('#test-alert [name=symbol]', (e) => e.value), 'FOOBARXYZ');
    assert.equal(sql(db, "SELECT count(*) FROM orders WHERE strategy='test:typo' AND status='failed'"), '1');
    // The expiry's day in words beside the input, whose order is the
    // browser's own (01/05/2027 in an en-US browser).
    const words = () => page.$eval('#test-alert .day-words', (e) => e.textContent);
    const expiry = await page.$eval('#test-alert [name=expiry]', (e) => e.value);
    const [y, m, d] = expiry.split('-').map(Number);
    const day = new Date(Date.UTC(y, m - 1, d)).toUTCString();  // "Thu, 28 Jan 2027 ..."
    assert.equal(await words(), `${day.slice(0, 3)} ${d} ${day.slice(8, 11)} ${y}`);
    for (const [v, shown] of [['2027-01-05', 'Tue 5 Jan 2027'], ['2026-12-31', 'Thu 31 Dec 2026'], ['', '']]) {
      await page.$eval('#test-alert [name=expiry]', (e, x) => { e.value = x; e.dispatchEvent(new Event('input', { bubbles: true })); }, v);
      assert.equal(await words(), shown);
    }
    await page.$eval('#test-alert [name=expiry]', (e, x) => { e.value = x; e.dispatchEvent(new Event('change', { bubbles: true })); }, expiry);
    assert.equal(await words(), `${day.slice(0, 3)} ${d} ${day.slice(8, 11)} ${y}`);
    await page.$eval('#test-alert [name=symbol]', (e) => { e.value = ''; });
    await click(page, '#test-alert button');
    assert.match(await said(page, '#test-alert', 'Enter symbol.'), /bad/);
    assert.equal(await page.$eval('#test-steps', (e) => e.hidden && !e.children.length), true);
    // A price nothing trades at never reaches the server.
    await page.$eval('#test-alert [name=symbol]', (e) => { e.value = 'NIFTY'; });
    await page.$eval('#test-alert [name=price]', (e) => { e.value = '-5'; });
    await click(page, '#test-alert button');
    assert.match(await said(page, '#test-alert', 'Enter a price above 0.'), /bad/);
    await page.$eval('#test-alert [name=price]', (e) => { e.value = '100'; });
    await page.$eval('#test-alert [name=strategy]', (e) => { e.value = 'demo'; });

    // The form and its last outcome survive a reload; an alert that was
    // still being watched is watched again.
    await page.$eval('#test-alert [name=symbol]', (e) => { e.value = 'foobarxyz'; });
    await page.$eval('#test-alert [name=strategy]', (e) => { e.value = 'typo'; });
    await sendTestAlert(page, 1);
    await said(page, '#test-alert', /not an index or stock/, 20000);
    await page.reload();
    await go(page, 'signals');
    await said(page, '#test-alert', /FOOBARXYZ is not an index or stock/);
    assert.equal(await page.$eval('#test-alert [name=strategy]', (e) => e.value), 'typo');
    const first = sql(db, "SELECT id FROM alerts WHERE strategy='test:demo' AND result='traded' ORDER BY received_at LIMIT 1");
    await page.evaluate((id) => {
      const kept = JSON.parse(localStorage.getItem('executor.test-alert'));
      kept.watching = { strategy: 'test:demo', id };
      localStorage.setItem('executor.test-alert', JSON.stringify(kept));
    }, first);
    await page.reload();
    await go(page, 'signals');
    assert.match(await said(page, '#test-alert', 'Filled (1 order)', 20000), /ok/);
    await page.evaluate(() => { window.sameDocument = true; });
    await page.$eval('#test-alert [name=symbol]', (e) => { e.value = 'NIFTY'; });
    await page.$eval('#test-alert [name=strategy]', (e) => { e.value = 'demo'; });

    // Today's signals give each refusal's sentence.
    await go(page, 'dashboard');
    await page.waitForFunction(() => document.querySelector('#d-signals').textContent
      .includes('The exit signal had expired before it was decided.'), { timeout: 10000 });
    assert.match(await page.$eval('#d-signals', (e) => e.textContent), /The kill switch is on: new entries are refused\./);
    assert.doesNotMatch(await page.$eval('#d-signals', (e) => e.textContent), /missed|kill switch on|kill_switch/);
    // The strategies' last signals tell their reasons as past, with their
    // time: the kill switch is off again, and the row says it was on.
    const lastSignal = (id) => page.$eval(`#d-strategies tr[data-strategy="${id}"] td.last-signal .reason`, (e) => e.textContent);
    assert.equal(await lastSignal('s1'), 'Expired at 19:47: the exit signal had expired before it was decided.');
    assert.match(await lastSignal('test:demo'), /^Refused at \d\d:\d\d: the kill switch was on\.$/);

    // The market pill, here for a Saturday evening.
    await page.waitForSelector('#st-market:not([hidden])', { timeout: 10000 });
    await page.evaluate(async () => (await import('/app.js')).showMarket(await (await fetch('/api/market?at=2026-12-19T19:47:00%2B05:30')).json()));
    assert.equal(await page.$eval('#st-market', (e) => e.textContent), 'NSE closed: Saturday · opens Mon 21 Dec 09:15');

    // The broker's own book reads like the Orders view: instruments by
    // their names, not their keys.
    await go(page, 'money');
    await page.select('#broker-book [name=ref]', sql(db, "SELECT account_ref FROM accounts WHERE broker='paper'"));
    await click(page, '#broker-book button');
    await page.waitForSelector('#broker-book-out table', { timeout: 10000 });
    const bookNames = await texts(page, '#broker-book-out td.name');
    assert.ok(bookNames.some((t) => /^NIFTY \d{4}-\d{2}-\d{2} FUT$/.test(t)), bookNames.join(', '));
    assert.doesNotMatch(await page.$eval('#broker-book-out', (e) => e.textContent), /\|/);

    // Switched-off features say how to turn them on instead of hiding.
    await go(page, 'signals');
    assert.match(await page.$eval('.feature-off[data-feature=tradingview]', (e) => (e.hidden ? '' : e.textContent)),
      /EXECUTOR_FEATURES=tradingview/);
    assert.equal(await page.$eval('#tradingview', (e) => e.hidden), true);
    await go(page, 'strategies');
    assert.match(await page.$eval('#adopt .feature-off', (e) => (e.hidden ? '' : e.textContent)), /EXECUTOR_FEATURES=adopt_positions/);
    assert.equal(await page.$eval('#adopt [name=symbol]', (e) => e.closest('[hidden]') !== null), true);

    // A broker that can't be reached: the card says so in words (the
    // broker and its host), the button works again and a notice is added.
    await go(page, 'accounts');
    const dhan = await liveAccount(page, { broker: 'dhan', label: 'Dhan one', client_code: '1000001', draft: 0,
      creds: { pin: '123456', totp_secret: 'JBSWY3DPEHPK3PXP', login_method: 'totp_auto' } });
    await page.waitForSelector(`${dhan} button[data-act="Log in"]`, { timeout: 10000 });
    assert.equal(await page.$eval('#st-mode', (e) => e.textContent), 'Paper', 'a live account not logged in is no live trading');
    await click(page, `${dhan} button[data-act="Log in"]`);
    const unreachable = "Couldn't reach Dhan (auth.dhan.co): check this computer's internet connection, then log in again.";
    const [text, cls] = await cardSaid(page, dhan, /Couldn't reach/);
    assert.equal(text, unreachable);
    assert.match(cls, /bad/);
    await ready(page, `${dhan} button[data-act="Log in"]`);
    // A TOTP login opens no broker page and has no session to read a
    // profile with: neither control is offered.
    assert.deepEqual(await page.$$eval(`${dhan} button`, (bs) => bs.map((b) => b.textContent)
      .filter((t) => /Paste address|Profile/.test(t))), []);
    await go(page, 'dashboard');
    await page.waitForFunction((t) => document.querySelector('#d-notices').textContent.includes(t), { timeout: 10000 }, unreachable);
    // A failed automatic login: one short line in the Accounts table, which
    // keeps to its panel at 1280 px and up with every Log in on screen.
    await go(page, 'accounts');
    await click(page, `${dhan} button[data-act="auto-now"]`);
    await cardSaid(page, dhan, /Couldn't reach Dhan/);
    await go(page, 'dashboard');
    const dhanRef = dhan.match(/data-ref="([^"]+)"/)[1];
    await page.waitForFunction((ref) => {
      const cell = document.querySelector(`#d-accounts tr[data-ref="${ref}"] td.auto-login`);
      return cell && /^Failed, next try \d\d:\d\d$/.test(cell.textContent);
    }, { timeout: 15000 }, dhanRef);
    assert.match(await page.$eval(`#d-accounts tr[data-ref="${dhanRef}"] td.auto-login span`, (e) => e.title),
      /^Try \d of 6 failed: Couldn't reach Dhan .*; next try \d\d:\d\d$/);
    // An automatic login that gave up counts its tries in words.
    assert.deepEqual(await page.evaluate(async () => { const { autoLoginState } = await import('/login.js'); return [1, 2].map((tries) => autoLoginState({ broker: 'dhan',
      auto_login: { on: true, gave_up: true, tries, error: 'wrong PIN' } })).map((st) => [st.short, st.text]); }),
    [['Gave up after 1 try', 'Gave up after 1 try: wrong PIN'], ['Gave up after 2 tries', 'Gave up after 2 tries: wrong PIN']]);
    for (const width of [1280, 1440]) {
      await page.setViewport({ width, height: 900 });
      const fit = await tableFit(page, '#d-accounts');
      assert.ok(fit.table <= fit.box && fit.past.length === 0 && fit.page, `at ${width} px: ${JSON.stringify(fit)}`);
    }
    await page.setViewport({ width: 1366, height: 900 });
    // The dashboard's Log in on a page that never opened the Accounts view
    // (whose script is loaded with it): the same login, the same sentence.
    const fresh = await page.browserContext().newPage();
    const freshProblems = watch(fresh);
    await fresh.goto(srv.base + '/#dashboard');
    const dhanRow = `#d-accounts tr[data-ref="${dhanRef}"]`;
    await fresh.waitForSelector(`${dhanRow} button[data-act="Log in"]`, { timeout: 10000 });
    await click(fresh, `${dhanRow} button[data-act="Log in"]`);
    await fresh.waitForFunction((row, t) => [...document.querySelectorAll(`${row} .result, #toasts .toast`)]
      .some((e) => e.textContent === t), { timeout: 15000 }, dhanRow, unreachable);
    assert.equal(await fresh.evaluate(() => performance.getEntriesByType('resource')
      .some((e) => new URL(e.name).pathname === '/accounts.js')), false, 'the Accounts view\'s module was loaded');
    assert.deepEqual(freshProblems, []);
    await fresh.close();

    // A login window closed before the broker sent the user back: said,
    // and the button works again. The address pasted from that login, with
    // the broker's API out of reach, gets the same sentence as a login.
    await go(page, 'accounts');
    const zerodha = await liveAccount(page, { broker: 'zerodha', label: 'Kite one', draft: 0,
      creds: { api_key: 'kitekey', api_secret: 'kitesecret', callback: 'local' } });
    await page.waitForSelector(`${zerodha} button[data-act="Log in"]`, { timeout: 10000 });
    const popupShown = new Promise((resolve) => browser.once('targetcreated', async (t) => resolve(await t.page())));
    const started = page.waitForResponse((r) => /\/login$/.test(r.url()) && r.request().method() === 'GET');
    await click(page, `${zerodha} button[data-act="Log in"]`);
    const loginUrl = (await (await started).json()).url;
    const popup = await popupShown;
    // While the broker's page is open (here it cannot load), the card says
    // what it waits for and what to check.
    assert.deepEqual(await cardSaid(page, zerodha, /^Waiting for you/), ["Waiting for you to log in on Zerodha's page in the "
      + 'login window (up to 5 minutes). If that window shows no Zerodha page, check this computer\'s internet connection, '
      + 'then close the window and log in again.', 'result busy']);
    // A broker's name ending in s takes the apostrophe alone.
    assert.match(await page.evaluate(async () => (await import('/login.js')).loginWaitText({ broker: 'hdfc' })),
      /^Waiting for you to log in on HDFC Securities' page /);
    await popup.close();
    assert.deepEqual(await cardSaid(page, zerodha, /window was closed/),
      ['The Zerodha login window was closed before Zerodha sent you back. Log in again to retry.', 'result bad']);
    await ready(page, `${zerodha} button[data-act="Log in"]`);
    const state = new URLSearchParams(new URL(loginUrl).searchParams.get('redirect_params')).get('state');
    pasted = `http://127.0.0.1:${srv.port}/callback/zerodha?action=login&status=success&request_token=rt1&state=${state}`;
    await click(page, `${zerodha} button[data-act="Paste address"]`);
    assert.equal((await cardSaid(page, zerodha, /Couldn't reach/))[0],
      "Couldn't reach Zerodha (api.kite.trade): check this computer's internet connection, then log in again.");
    pasted = null;
    // An empty answer to the prompt is said, not passed over.
    await ready(page, `${zerodha} button[data-act="Paste address"]`);
    await click(page, `${zerodha} button[data-act="Paste address"]`);
    assert.deepEqual(await cardSaid(page, zerodha, /^Nothing was pasted/), ["Nothing was pasted: copy the whole address "
      + "from the broker login tab's address bar (it starts with http), then press Paste address again.", 'result bad']);
    // A test alert refused on live accounts that are not logged in names
    // each one, alone or with another.
    const zerodhaRef = zerodha.match(/data-ref="([^"]+)"/)[1];
    for (const [refs, sentence] of [[[dhanRef], 'Dhan one is not logged in: log in to it on the Accounts page.'],
      [[dhanRef, zerodhaRef], 'Dhan one and Kite one are not logged in: log in to them on the Accounts page.']]) {
      const settings = JSON.stringify({ accounts: refs.map((ref) => ({ account_ref: ref })) });
      sql(db, `INSERT OR REPLACE INTO strategies(id, name, source, code, enabled, settings, kill, added, created_at)
        VALUES('test:live', 'live (test)', 'test', 'TLIV', 1, '${settings}', 0, 1, '${today()}')`);
      await page.$eval('#test-alert [name=strategy]', (e) => { e.value = 'live'; });
      await sendTestAlert(page, 1);
      assert.match(await said(page, '#test-alert', `Not traded: ${sentence}`, 20000), /bad/);
      await page.$eval('#test-alert [name=strategy]', (e) => { e.value = 'demo'; });
      await go(page, 'accounts');
    }
    // Today's signals and the strategy's last signal name them as the answer did.
    await go(page, 'dashboard');
    await page.waitForFunction((t) => [...document.querySelectorAll('#d-signals td.reason')].some((e) => e.textContent === t),
      { timeout: 15000 }, 'Dhan one and Kite one are not logged in: log in to them on the Accounts page.');
    await page.waitForFunction(() => /^Refused at \d\d:\d\d: Dhan one and Kite one were not logged in\.$/
      .test(document.querySelector('#d-strategies tr[data-strategy="test:live"] td.last-signal .reason').textContent), { timeout: 15000 });
    await go(page, 'accounts');
    // Saved through the form, a Zerodha account shows its own postback
    // address at once.
    // The rule for blank secret fields shows only for a broker with secrets.
    await page.select('#broker-pick', 'paper');
    assert.equal(await page.$eval('#secret-note', (e) => e.hidden), true);
    await page.select('#broker-pick', 'zerodha');
    await page.waitForSelector('#broker-postback:not([hidden])');
    assert.equal(await page.$eval('#secret-note', (e) => e.hidden), false);
    assert.equal(await page.$eval('#broker-postback code', (e) => e.textContent), 'shown here once the account is saved');
    await page.$eval('#account-save [name="cred:api_key"]', (e) => { e.value = 'kitekey2'; });
    await page.$eval('#account-save [name="cred:api_secret"]', (e) => { e.value = 'kitesecret2'; });
    // A multiplier past the rule: the server's sentence, naming the account,
    // beside the field; nothing saved.
    await fill(page, '#account-save', { label: 'Kite two', multiplier: '5000' });
    assert.match(await said(page, '#account-save', 'Not saved: one field needs a change.'), /bad/);
    assert.deepEqual(await page.$eval('#account-save [name=multiplier]', (e) => [e.getAttribute('aria-invalid'),
      e.closest('label').querySelector('.field-error').textContent]), ['true', 'The multiplier for Kite two must be at most 1000.']);
    await fill(page, '#account-save', { multiplier: '1' });
    await said(page, '#account-save', /saved/);
    assert.equal(await page.$('#account-save .field-error'), null);
    await page.waitForFunction(() => /\/postback\/zerodha\//.test(document.querySelector('#broker-postback code').textContent),
      { timeout: 10000 });

    // A strategy mapped through the pickers, with a multiplier.
    await go(page, 'strategies');
    await click(page, '#s-table tr[data-strategy="s1"] button[data-act="edit"]');
    await page.waitForSelector('#s-edit:not([hidden])');
    const paper = sql(db, "SELECT account_ref FROM accounts WHERE broker='paper'");
    // An account not ticked has no multiplier: its field is shut and empty,
    // and what was typed there goes when the account is unticked, so that
    // nothing typed is kept unseen.
    const multiplier = () => page.$eval(`#s-edit [name="mult:${paper}"]`, (e) => [e.disabled, e.value]);
    assert.deepEqual(await multiplier(), [true, '']);
    await click(page, `#s-edit [name="acc:${paper}"]`);
    assert.deepEqual(await multiplier(), [false, '']);
    await page.$eval(`#s-edit [name="mult:${paper}"]`, (e) => { e.value = '5000'; });
    await click(page, `#s-edit [name="acc:${paper}"]`);
    assert.deepEqual(await multiplier(), [true, '']);
    await click(page, `#s-edit [name="acc:${paper}"]`);
    await click(page, '#s-edit [name=enabled]');
    // A multiplier the rule refuses: the server's one sentence, naming the
    // account by its label, beside its field.
    for (const [typed, rule] of [['5000', 'must be at most 1000.'], ['-2', 'must be a positive number.'],
      ['two', 'must be a number.']]) {
      await page.$eval(`#s-edit [name="mult:${paper}"]`, (e, v) => { e.value = v; }, typed);
      await click(page, '#s-edit button');
      assert.match(await said(page, '#s-edit', 'Not saved: one field needs a change.'), /bad/);
      assert.deepEqual(await page.$$eval('#s-edit .field-error', (es) => es.map((e) => [e.previousElementSibling.name, e.textContent])),
        [[`mult:${paper}`, `The multiplier for Paper 1 ${rule}`]]);
      await page.$eval('#s-edit .result', (e) => { e.textContent = ''; });
    }
    await page.$eval(`#s-edit [name="mult:${paper}"]`, (e) => { e.value = '2'; });
    await click(page, '#s-edit button');
    await said(page, '#s-edit', 'Strategy saved');
    assert.equal(await page.$('#s-edit .field-error'), null);
    assert.equal(sql(db, "SELECT settings || ' ' || enabled FROM strategies WHERE id='s1'"),
      `{"accounts": [{"account_ref": "${paper}", "multiplier": 2}]} 1`);
    // Unmapping an account that holds the strategy's position is refused,
    // with the server's sentence beside the form; nothing changes.
    sql(db, `INSERT INTO book(strategy, account_ref, inst_key, inst, qty, avg_price, realized, updated_at)
             VALUES('s1', '${paper}', 'NFO|NIFTY|FUT|2031-03-27|', '{"exch": "NFO", "symbol": "NIFTY", "type": "FUT",
             "expiry": "2031-03-27", "lot_size": 75}', 75, '100', '0', '${today()}')`);
    await click(page, `#s-edit [name="acc:${paper}"]`);
    await click(page, '#s-edit button');
    const refusal = await said(page, '#s-edit', /.{10,}/);
    assert.match(refusal, /bad/);
    assert.doesNotMatch(await page.$eval('#s-edit .result', (e) => e.textContent), /[{}]|^\d{3}/);
    assert.match(sql(db, "SELECT settings FROM strategies WHERE id='s1'"), new RegExp(paper));

    // Entries stopped from the strategy's row; its position closed from there.
    await click(page, '#s-table tr[data-strategy="s1"] button[data-act="kill"]');
    await page.waitForFunction(() => document.querySelector('#s-table tr[data-strategy="s1"]').textContent.includes('stopped'));
    assert.equal(sql(db, "SELECT kill FROM strategies WHERE id='s1'"), '1');
    await click(page, '#s-table tr[data-strategy="s1"] button[data-act="close"]');
    // The position has no price, today or before: the close says it was not
    // placed, why, and that the position is still open.
    await page.waitForFunction(() => /1 close order not placed: No price for NIFTY 2031-03-27 FUT: .*no earlier mark.*NIFTY 2031-03-27 FUT is still open\./
      .test(document.querySelector('#s-table tr[data-strategy="s1"]').textContent), { timeout: 20000 });
    assert.equal(sql(db, "SELECT count(*) FROM orders WHERE strategy='s1' AND purpose != 'open'"), '1');

    // The executor tag, cleaned by the server; the machine identity.
    await go(page, 'settings');
    // A tag too long is refused beside its field; the form's line counts it.
    await fill(page, '#settings-form', { tag: 'x'.repeat(41) });
    assert.match(await said(page, '#settings-form', 'Not saved: one setting needs a change.'), /bad/);
    assert.equal(await page.$eval('#settings-form label .field-error', (e) => e.textContent),
      'Keep the executor tag to 40 characters or fewer');
    await fill(page, '#settings-form', { tag: '  Desk   One ' });
    await said(page, '#settings-form', 'Settings saved');
    assert.equal(await page.$eval('#settings-form [name=tag]', (e) => e.value), 'Desk One');
    assert.equal(await page.$('#settings-form .field-error'), null);
    // The trading window as a form: each value the server refuses gets its
    // sentence beside its field and nothing is stored; right values save.
    const settingsKv = () => sql(db, "SELECT coalesce(json_extract(v, '$.window'), '') FROM kv WHERE k='settings'");
    const windowBefore = settingsKv();
    await fill(page, '#set-window', { 'window.entry_from': '9:15', 'window.exit_to': '25:00' });
    assert.match(await said(page, '#set-window', 'Not saved: 2 settings need a change.'), /bad/);
    const besides = await page.$$eval('#set-window label', (ls) => ls.filter((l) => l.querySelector('.field-error'))
      .map((l) => [l.querySelector('[name]').name, l.querySelector('.field-error').textContent]));
    assert.deepEqual(besides, [['window.entry_from', 'Give a time of day as HH:MM, such as 09:15.'],
      ['window.exit_to', 'Give a time of day as HH:MM, such as 15:20, or leave it empty.']]);
    assert.equal(settingsKv(), windowBefore);
    await fill(page, '#set-window', { 'window.entry_from': '09:20', 'window.exit_to': '', 'window.holidays': '2031-01-26\n2031-03-14' });
    await said(page, '#set-window', 'Settings saved');
    assert.deepEqual(JSON.parse(settingsKv()), { entry_from: '09:20', entry_stop_min: 15, entry_to: '', exit_to: '',
      holidays: ['2031-01-26', '2031-03-14'] });
    assert.equal(await page.$('#set-window .field-error'), null);
    assert.match(await page.$eval('#settings-json [name=doc]', (e) => e.value), /"entry_from": "09:20"/);
    await page.select('#set-product [name="orders.product"]', 'MIS');
    await click(page, '#set-product button');
    await said(page, '#set-product', 'Settings saved');
    assert.equal(sql(db, "SELECT json_extract(v, '$.orders.product') FROM kv WHERE k='settings'"), 'MIS');

    // Parked features: one line saying how to turn them on, in place of
    // controls that would do nothing.
    const parked = [['money', '#m-limits', 'profit_target_lock', '[name=target]'],
      ['strategies', '#v-strategies', 'confirm_mode', '#s-confirm'],
      ['settings', '#set-lots', 'lot_limits', 'button'], ['settings', '#set-rates', 'rate_limits', 'button']];
    for (const [view, box, feature, control] of parked) {
      await go(page, view);
      const line = await page.$eval(`${box} .feature-off[data-feature=${feature}]`, (e) => (e.hidden ? '' : e.textContent));
      assert.match(line, new RegExp(`switched off on this executor.*EXECUTOR_FEATURES=${feature}`), feature);
      assert.equal(await page.$eval(`${box} ${control}`, (e) => e.closest('[hidden]') !== null), true, `${feature}: ${control} shows`);
    }
    await go(page, 'machine');
    await page.waitForFunction(() => document.querySelectorAll('#machine-table tbody tr').length === 3);
    // No public address here (the lookup is off in tests): the row says why.
    assert.match(await page.$eval('#machine-table tbody tr', (e) => e.textContent),
      /^Public IP—Not known: .*the public IP lookup is off here \(EXECUTOR_IP_ECHO_URL is empty\)/);
    await click(page, '#machine-detect');
    await page.waitForFunction(() => document.querySelector('#v-machine .result').textContent === 'Machine identity detected');

    // Activity: the refused alert with its rejected order; the audit journal.
    await go(page, 'activity');
    await page.waitForFunction(() => document.querySelector('#activity-list').textContent.includes('RMS: margin'));
    // The close from the strategy's row, told as what became of it: its
    // one order was not placed, so nothing was closed.
    await page.waitForFunction(() => document.querySelector('#activity-list').textContent
      .includes('Momentum <b>: close refused from this page: No price for NIFTY 2031-03-27 FUT: '), { timeout: 10000 });
    assert.doesNotMatch(await page.$eval('#activity-list', (e) => e.textContent), /positions closed from this page/);
    assert.doesNotMatch(await page.$eval('#activity-list', (e) => e.textContent), /orders \(/);
    await page.select('#journal-pick [name=journal]', 'audit');
    await click(page, '#journal-pick button');
    await page.waitForFunction(() => document.querySelector('#journal-table tbody').textContent.includes('setup admin'));

    // Every view, twice round the refresh, without a page error or a failed
    // request; screenshots when asked for.
    for (const name of VIEWS) {
      await go(page, name);
      await new Promise((r) => setTimeout(r, 600));
    }
    await shots(page, 1440, EVERY_VIEW);

    // A phone: the views in a menu, positions as cards with MTM first, no
    // sideways scrolling, touch targets of 32 px or more.
    await page.setViewport({ width: 390, height: 844 });
    await go(page, 'positions');
    await page.waitForSelector('#p-cards .pos-card', { timeout: 10000 });
    assert.equal(await page.$eval('#p-cards .pos-card .pos-head .label', (e) => e.textContent), 'MTM');
    assert.equal(await page.$eval('#p-open', (e) => e.getBoundingClientRect().height), 0);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      'the positions view scrolls sideways at 390 px');
    assert.equal(await page.$eval('#nav', (e) => getComputedStyle(e).display), 'none');
    const small = await page.$$eval('#v-positions button, #top button, #nav-menu', (els) => els
      .filter((b) => b.getBoundingClientRect().height > 0 && b.getBoundingClientRect().height < 32).map((b) => b.textContent));
    assert.deepEqual(small, []);
    // The header is two short rows, its pills whole; content starts right under it.
    const header = await page.$eval('#top', (e) => e.getBoundingClientRect().height);
    assert.ok(header <= 110, `the phone header is ${header} px high`);
    // Orders as cards: side, instrument, quantities, fill, status; no
    // sideways scrolling.
    await go(page, 'orders');
    await page.waitForSelector('#o-cards .order-card', { timeout: 10000 });
    assert.equal(await page.$eval('#o-table', (e) => e.getBoundingClientRect().height), 0);
    const card = await page.$eval('#o-cards .order-card', (e) => e.textContent);
    assert.match(card, /^(buy|sell) \S.*Qty \/ filled[\d,]+ \/ [\d,]+Avg fill/);
    assert.ok(await page.$eval('#o-cards .order-card .pos-head > .badge', (e) => e.textContent.length > 0), 'a card without its status');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      'the orders view scrolls sideways at 390 px');
    // Money as cards, MTM first: each line's figures say what the table's
    // do, each with its words, every one whole on the screen.
    await go(page, 'money');
    await page.waitForSelector('#m-cards .money-card', { timeout: 10000 });
    assert.equal(await page.$eval('#m-totals', (e) => e.getBoundingClientRect().height), 0);
    const money = await page.evaluate(() => ({
      rows: [...document.querySelectorAll('#m-totals tbody tr')].map((r) => ['MTM' + r.cells[5].textContent,
        'Realized today' + r.cells[3].textContent, 'Unrealized' + r.cells[4].textContent]),
      cards: [...document.querySelectorAll('#m-cards .money-card')].map((c) => [...c.querySelectorAll('.fig')].map((f) => f.textContent)),
    }));
    assert.ok(money.cards.length > 0);
    assert.deepEqual(money.cards, money.rows);
    assert.equal((await onScreen(page, '#m-cards .money-card .fig')).length, money.cards.length * 3);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      'the money view scrolls sideways at 390 px');
    // The dashboard's Log in buttons stay on screen.
    await go(page, 'dashboard');
    await page.waitForSelector('#d-accounts button[data-act="Log in"]');
    const phoneFit = await tableFit(page, '#d-accounts');
    assert.deepEqual(phoneFit.past, [], JSON.stringify(phoneFit));
    await shots(page, 390, EVERY_VIEW);
    await page.setViewport({ width: 1366, height: 900 });
    assert.deepEqual(problems, []);

    // A kill switch that closed every position leaves "and close all
    // positions" unticked for the next one.
    await go(page, 'dashboard');
    await page.$eval('#kill-square', (e) => { e.checked = true; });
    await click(page, '#kill-on');
    // The strategy s1's position has no price at all: the close of it is
    // told as not placed, in red, beside the one that went out.
    assert.match(await said(page, '#v-dashboard h1', 'Entries stopped, but 1 close order placed, 1 close order not '
      + 'placed: No price for NIFTY 2031-03-27 FUT: the paper exchange has none today and no earlier mark of it. Give '
      + 'it a price with a test alert for this contract (its Price field), then close again. NIFTY 2031-03-27 FUT is '
      + 'still open.', 20000), /bad/);
    assert.equal(await page.$eval('#kill-square', (e) => e.checked), false);
    await click(page, '#kill-release');
    await page.waitForSelector('#kill-banner', { hidden: true });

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
    await expiryDays(browser);
    await figureStates(browser);
    await keptAcrossRestart(browser);
    console.log('trading screens: all checks passed');
  } finally {
    await browser.close();
  }
}

// The test form filled with `values` (its other fields as they stand) and
// sent; the outcome beside it once the form has one, with its class, and
// the steps shown.
async function testAlert(page, values) {
  await go(page, 'signals');
  await page.$eval('#test-alert .result', (e) => { e.textContent = ''; });
  for (const [name, value] of Object.entries(values)) {
    await page.$eval(`#test-alert [name=${name}]`, (e, v) => { e.value = v; }, value);
  }
  await click(page, '#test-alert button');
  await page.waitForFunction(() => {
    const out = document.querySelector('#test-alert .result');
    return out && /\b(ok|warn|bad)\b/.test(out.className) && out.textContent;
  }, { timeout: 30000 });
  return {
    result: await page.$eval('#test-alert .result', (e) => [e.textContent, e.className]),
    steps: (await texts(page, '#test-steps li')).join('\n'),
  };
}

// A strategy's "Close positions" on the Strategies view; its answer and class.
async function closePositions(page, sid) {
  await go(page, 'strategies');
  const row = `#s-table tr[data-strategy="${sid}"]`;
  await click(page, `${row} button[data-act="close"]`);
  await page.waitForFunction((r) => {
    const out = document.querySelector(`${r} .result`);
    return out && /\b(ok|warn|bad)\b/.test(out.className) && out.textContent;
  }, { timeout: 30000 }, row);
  return page.$eval(`${row} .result`, (e) => [e.textContent, e.className]);
}

async function expiryDays(browser) {
  const clock = serverClock();
  const at = clock.set;
  at('2026-12-29', '10:00');
  const srv = await startServer(PROGRAM, clock.env);
  const db = path.join(srv.data, 'executor.db');
  const page = await (await browser.createBrowserContext()).newPage();
  await page.setViewport({ width: 1440, height: 900 });
  page.on('dialog', (d) => d.accept());
  const problems = watch(page);
  await page.goto(srv.base + '/');
  await page.waitForSelector('#setup:not([hidden])');
  await fill(page, '#setup', { username: 'desk.two', password: PW, password2: PW });
  await page.waitForSelector('#app:not([hidden])');

  // Alerts none of whose orders can leave: an unknown symbol, an expired
  // contract. Their steps never say traded or sent.
  const base = { kind: 'entry', side: 'buy', lots: '1', target_lots: '1', price: '100', exch: 'NFO', type: 'FUT',
    strike: '', lot_size: '75', strategy: 'demo' };
  for (const [values, why] of [
    [{ symbol: 'FOOBARXYZ', expiry: '2027-01-28' }, /^Not traded: FOOBARXYZ is not an index or stock with derivatives on NSE/],
    [{ symbol: 'NIFTY', expiry: '2026-12-24' }, /^Not traded: contract expired on 2026-12-24$/],
  ]) {
    const { result, steps } = await testAlert(page, { ...base, ...values });
    assert.match(result[0], why);
    assert.match(result[1], /bad/);
    assert.doesNotMatch(steps, /Decided: traded|orders? sent/, steps);
    assert.match(steps, /^Decided, but none of its orders went out\nRejected: /);
  }
  assert.equal(sql(db, "SELECT count(*) FROM alerts WHERE result='traded'"), '0');

  // Three positions: a put expiring today, and a short put of next week
  // held by two strategies on the one paper account. A fourth strategy's
  // round trip realizes 75 x 30.
  let sent = await testAlert(page, { ...base, type: 'PE', strike: '25800', symbol: 'NIFTY', expiry: '2026-12-29' });
  assert.deepEqual(sent.result, ['Filled (1 order)', 'result ok']);
  for (const strategy of ['carry', 'carry2']) {
    sent = await testAlert(page, { ...base, strategy, side: 'sell', target_lots: '-1', type: 'PE', strike: '25500',
      symbol: 'NIFTY', expiry: '2027-01-05' });
    assert.deepEqual(sent.result, ['Filled (1 order)', 'result ok']);
  }
  for (const [kind, side, price, lots] of [['entry', 'buy', '100', '1'], ['exit', 'sell', '130', '0']]) {
    sent = await testAlert(page, { ...base, strategy: 'day', kind, side, price, target_lots: lots, symbol: 'NIFTY',
      expiry: '2027-01-28' });
    assert.deepEqual(sent.result, ['Filled (1 order)', 'result ok']);
  }

  // Across the put's 15:30 close the day's money stays what it was: the
  // tile, the strategy's row and Money show the expired leg at its last
  // price, and say so.
  const dayFigures = () => page.evaluate(() => {
    const demo = document.querySelector('#d-strategies tr[data-strategy="test:demo"]');
    return { tile: document.querySelector('#t-mtm').textContent, at: document.querySelector('#t-mtm-at').textContent,
      row: demo ? demo.cells[5].textContent : null };
  });
  const demoMoney = async () => {
    await go(page, 'money');
    await settled(page, 'money');
    return page.$$eval('#m-totals tbody tr', (rows) => rows.filter((r) => r.cells[0].textContent === 'demo (test)')
      .map((r) => [...r.cells].slice(3, 6).map((c) => c.textContent))[0]);
  };
  const lastPrice = '1 expired leg at its last price, settles with the broker';
  const figuresAt = async (hm, words) => {
    at('2026-12-29', hm);
    await page.waitForFunction(async (t) => String((await import('/page.js')).state.now) >= `2026-12-29T${t}`,
      { timeout: 15000 }, hm);
    await page.evaluate(async () => (await import('/book.js')).refreshMtm());
    await go(page, 'dashboard');
    await page.waitForFunction((t, w) => {
      const e = document.querySelector('#t-mtm-at').textContent;
      return e.includes(`as of 29 Dec ${t}`) && (w ? e.startsWith(w) : true);
    }, { timeout: 20000 }, hm, words);
    return { ...(await dayFigures()), money: await demoMoney() };
  };
  const before = await figuresAt('15:29', '');
  const after = await figuresAt('15:31', `2,250.00 realized; 0.00 unrealized; ${lastPrice}`);
  assert.deepEqual([before.tile, before.row, before.money], ['2,250.00', '0.00', ['0.00', '0.00', '0.00']]);
  assert.deepEqual([after.tile, after.row, after.money],
    ['2,250.00', `0.00 ${lastPrice}`, ['0.00', `0.00 ${lastPrice}`, `0.00 ${lastPrice}`]]);

  // An exit after the contract's own close is refused as an exchange would;
  // it settles with the broker, and holds back no entry of the strategy on
  // the same underlying.
  at('2026-12-29', '15:36');
  const ended = 'NIFTY 2026-12-29 25800 PE stopped trading at 15:30, its expiry day';
  const exitOf = { ...base, kind: 'exit', side: 'sell', target_lots: '0', type: 'PE', strike: '25800', expiry: '2026-12-29' };
  assert.deepEqual((await testAlert(page, exitOf)).result, [`Not traded: ${ended}; it settles with the broker`, 'result bad']);
  sent = await testAlert(page, { ...base, symbol: 'NIFTY', expiry: '2027-01-28' });
  assert.deepEqual(sent.result, ['Filled (1 order)', 'result ok']);

  // 15:37: the exit again; a close from the page sends nothing for the put:
  // the sentences say so, the position still open.
  at('2026-12-29', '15:37');
  const exit = await testAlert(page, exitOf);
  assert.deepEqual(exit.result, [`Not traded: ${ended}; it settles with the broker`, 'result bad']);
  // Today's signals tell it as every alert none of whose orders went out;
  // the order's own message names the contract's end.
  await go(page, 'dashboard');
  await page.waitForFunction((t) => document.querySelector('#d-signals').textContent.includes(t), { timeout: 10000 },
    "15:37:00demo (test)exitrejectedNone of its orders went out: each order's message says why.");
  // A close from the page closes the future and sends no order for the put:
  // the answer says, naming the account, that it settles with the broker,
  // in amber, and the position stays.
  const [closed, kind] = await closePositions(page, 'test:demo');
  assert.equal(closed, `1 close order placed; Paper 1: ${ended}; it settles with the broker, so no closing order was sent`);
  assert.match(kind, /warn/);
  assert.equal(sql(db, "SELECT group_concat(qty) FROM book WHERE strategy='test:demo' AND qty != 0"), '75');

  // A call of the same expiry that no alert ever priced (written as the
  // book of an earlier install would hold it): its settlement has no price.
  const paperRef = sql(db, "SELECT account_ref FROM accounts WHERE broker='paper' LIMIT 1");
  const call = { exch: 'NFO', symbol: 'NIFTY', type: 'CE', expiry: '2026-12-29', strike: '26000', lot_size: 75 };
  sql(db, `INSERT INTO book(strategy, account_ref, inst_key, inst, qty, avg_price, realized, updated_at)
    VALUES('test:demo', '${paperRef}', 'NFO|NIFTY|CE|2026-12-29|26000', '${JSON.stringify(call)}', 75, '80', '0',
    '2026-12-29T15:40:00.000+05:30')`);

  // Past their contract's 15:30 close the two legs of today's expiry keep
  // the last price found for them, the call none: the Day MTM tile's day is
  // not known, and it says what is, beside the round trip's realized and
  // the carried legs' unrealized; the Open legs tile and the strategy's row
  // count them apart.
  await go(page, 'dashboard');
  await page.waitForFunction(() => /^2,250\.00 realized; 0\.00 unrealized on 3 priced legs; 1 expired leg at its last price and 1 with no price known, settle with the broker \(as of 29 Dec /
    .test(document.querySelector('#t-mtm-at').textContent), { timeout: 15000 });
  assert.equal(await page.$eval('#t-mtm', (e) => e.textContent), '—');
  // The tile's words come with the mark, the leg counts with the state: the
  // page reads them apart, so the counts may come a refresh later.
  await page.waitForFunction(() => document.querySelector('#t-legs-by').textContent.startsWith('2 expired'),
    { timeout: 15000 }).catch(() => {});
  assert.deepEqual(await page.$$eval('#t-legs, #t-legs-by', (es) => es.map((e) => e.textContent)),
    ['2', '2 expired legs, settle with the broker']);
  assert.equal(await page.$eval('#d-strategies tr[data-strategy="test:demo"] td.open-legs', (e) => e.textContent),
    '02 expired legs, settle with the broker');
  // Each expired leg says so in Positions, at its last price or with none,
  // under a heading of their own: none is listed as open.
  await go(page, 'positions');
  await click(page, '#p-mtm');
  await page.waitForFunction(() => document.querySelector('#v-positions h1 .result').textContent === 'Marked to market',
    { timeout: 15000 });
  const legsOf = (table) => page.$$eval(`${table} tbody tr`, (rows) => rows.filter((r) => /2026-12-29/.test(r.cells[2].textContent))
    .map((r) => [r.cells[6].textContent, r.cells[7].textContent]));
  assert.deepEqual((await legsOf('#p-expired')).sort(), [
    ['100.00', '0.00 at the last alert price, 10:00; expired at 15:30, settles with the broker'],
    ['—', '—, expired at 15:30, settles with the broker; no price known']]);
  assert.deepEqual(await legsOf('#p-open'), []);
  assert.equal(await page.$eval('#p-expired-panel h2', (e) => e.textContent), 'Expired, settles with the broker');

  // The next day the short put has no price yet: the kill switch's close
  // fills it at its last mark, and says what it placed.
  at('2026-12-30', '09:20');
  // The expired put is settled by the day's first tick, not closed (a
  // loaded machine may hold the tick back for seconds).
  for (let i = 0; i < 300 && sql(db, "SELECT sum(abs(qty)) FROM book WHERE strategy='test:demo'") !== '0'; i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(sql(db, "SELECT sum(abs(qty)) FROM book WHERE strategy='test:demo'"), '0');
  // The stored rows are as the settlement books them: the put at its own
  // entry's price, the call at its own average, nothing realized.
  for (const [leg, booked] of [['PE|2026-12-29|25800', '100 0'], ['CE|2026-12-29|26000', '80 0']]) {
    assert.equal(sql(db, `SELECT price || ' ' || realized FROM fills WHERE inst_key LIKE '%|${leg}' AND order_ref LIKE 'settle:%'`),
      booked);
  }
  // The page stayed open overnight: the night ended the session (signed in
  // again) or the day changed under it. Either way yesterday's answer of the
  // mark is gone.
  await page.waitForFunction(async () => !document.querySelector('#login').hidden
    || String(((await import('/page.js')).state || {}).now).startsWith('2026-12-30'), { timeout: 20000 });
  if (await page.$('#login:not([hidden])')) await fill(page, '#login', { username: 'desk.two', password: PW });
  await page.waitForSelector('#app:not([hidden])');
  // A page opened the next morning on a session that ended meanwhile (here
  // signed out elsewhere) says why the sign-in card is there.
  await page.evaluate(() => fetch('/api/logout', { method: 'POST' }));
  await page.reload();
  assert.match(await said(page, '#login', 'Your session ended; sign in again.'), /bad/);
  await fill(page, '#login', { username: 'desk.two', password: PW });
  await page.waitForSelector('#app:not([hidden])');
  // Yesterday's last signal of a strategy is told as past, with its day.
  await go(page, 'dashboard');
  await page.waitForFunction(() => {
    const e = document.querySelector('#d-strategies tr[data-strategy="test:demo"] td.last-signal .reason');
    return e && /^[A-Z][a-z]+ on 29 Dec at 15:37: .+\.$/.test(e.textContent);
  }, { timeout: 15000 });
  await go(page, 'positions');
  await page.waitForFunction(async () => String((await import('/page.js')).state.now).startsWith('2026-12-30'), { timeout: 15000 });
  await settled(page, 'positions');
  assert.equal(await page.$eval('#v-positions h1 .result', (e) => e.textContent), '');
  // A mark of the morning: both short puts have no price yet.
  await click(page, '#p-mtm');
  await page.waitForFunction(() => document.querySelector('#v-positions h1 .result').textContent
    === '2 of 2 open legs have no price today', { timeout: 15000 });
  // The tile says what is known: nothing of the settled strategy's day.
  await go(page, 'dashboard');
  await page.waitForFunction(() => /^0\.00 realized; 2 legs settled without a price; 2 of 2 open legs have no price today \(as of 30 Dec /
    .test(document.querySelector('#t-mtm-at').textContent), { timeout: 15000 });
  // The kill switch's close fills both puts at their last mark, of 29 Dec:
  // amber, and the contract named once, with its account.
  await page.$eval('#kill-square', (e) => { e.checked = true; });
  await click(page, '#kill-on');
  const killed = await said(page, '#v-dashboard h1', /^Entries stopped/, 30000);
  assert.equal(await page.$eval('#v-dashboard h1 .result', (e) => e.textContent),
    'Entries stopped; 2 close orders placed; Paper 1: NIFTY 2027-01-05 25500 PE at 100.00, the last price known, from 29 Dec');
  assert.match(killed, /warn/);
  for (const sid of ['test:carry', 'test:carry2']) {
    assert.equal(sql(db, `SELECT qty FROM book WHERE strategy='${sid}'`), '0');
    assert.equal(sql(db, `SELECT count(*) FROM orders WHERE strategy='${sid}' AND side='buy' AND status='complete'`), '1');
  }
  // The settlements' notice names the strategy as everywhere else, what each
  // leg was booked at, and that neither profit is known.
  const notice = 'Expiry settlement: 2 positions on contracts that have expired were closed in this executor\'s books '
    + '(no order; the exchange settles them). No settlement price came with them, so their realized profit is unknown '
    + 'until the broker\'s settlement shows it: NIFTY 2026-12-29 26000 CE (demo (test), Paper 1) booked at its own average '
    + 'price, no price at all being known; NIFTY 2026-12-29 25800 PE (demo (test), Paper 1) booked at 100.00, the last '
    + 'price known, from 29 Dec';
  await page.waitForFunction((t) => document.querySelector('#d-notices').textContent.includes(t), { timeout: 10000 }, notice);
  // The day's money: the settled strategy's realized is unknown, never
  // 0.00, in its Day P&L and its totals; the closes at the old mark keep
  // their figure and say what priced it. No open leg is left, and the
  // unknown settlements keep the day's MTM unknown.
  const unknownDay = '—, 0.00 known; 2 legs settled without a price';
  const atOldMark = '0.00 1 leg closed at 29 Dec prices';
  const tileDay = '0.00 realized; 2 legs settled without a price; 2 legs closed at 29 Dec prices';
  await page.waitForFunction((u, o, t) => {
    const pnl = (sid) => document.querySelector(`#d-strategies tr[data-strategy="${sid}"] td:nth-child(5)`).textContent;
    return document.querySelector('#t-mtm').textContent === '—' && document.querySelector('#t-mtm-at').textContent.startsWith(`${t} (as of`)
      && pnl('test:demo') === u && pnl('test:carry') === o && pnl('test:carry2') === o && pnl('test:day') === '0.00';
  }, { timeout: 15000 }, unknownDay, atOldMark, tileDay);
  await go(page, 'money');
  await settled(page, 'money');
  const money = await page.$$eval('#m-totals tbody tr', (rows) => rows.map((r) => [...r.cells].slice(0, 6).map((c) => c.textContent)));
  assert.deepEqual(money.filter(([name]) => /^(demo|carry|carry2) \(test\)$/.test(name)).map(([name, , , ...figures]) => [name, ...figures]).sort(), [
    ['carry (test)', atOldMark, '0.00', atOldMark],
    ['carry2 (test)', atOldMark, '0.00', atOldMark],
    ['demo (test)', unknownDay, '0.00', unknownDay],
  ]);
  // Closed legs: each settled expiry has no realized figure, whatever price
  // it was booked at; each close at the old mark says so beside its figure.
  // The mark's answer of the morning went with the next mark, made by the
  // close: no line tells of open legs under "No open positions."
  await go(page, 'positions');
  await page.waitForFunction(() => document.querySelectorAll('#p-closed tbody tr').length >= 4, { timeout: 10000 });
  const closedLegs = await page.$$eval('#p-closed tbody tr', (rows) => rows.map((r) => [r.cells[2].textContent, r.cells[3].textContent]));
  const closedAtOldMark = '0.00 at the last known price, from 29 Dec';
  assert.deepEqual(closedLegs.filter(([leg]) => /2026-12-29|2027-01-05 25500/.test(leg)).sort(), [
    ['NIFTY 2026-12-29 25800 PE', '—, settled without a price'],
    ['NIFTY 2026-12-29 26000 CE', '—, settled without a price'],
    ['NIFTY 2027-01-05 25500 PE', closedAtOldMark],
    ['NIFTY 2027-01-05 25500 PE', closedAtOldMark],
  ]);
  await page.waitForFunction(() => !document.querySelector('#p-open').closest('.panel').querySelector('.empty').hidden
    && document.querySelector('#v-positions h1 .result').textContent === '', { timeout: 40000 });
  assert.doesNotMatch(await page.$eval('#v-positions', (e) => e.textContent), /-0\.00/);
  assert.deepEqual(problems, []);
}

// What every money figure rests on, said in every place it shows, on a
// server whose clock stands at 15:40 on an index contract's expiry day:
// each state alone in the book (its strategy's legs written as the books
// hold them), marked, then read in Positions (open, expired and closed
// legs, and their phone cards), Money, the dashboard's Day P&L, MTM and open
// legs, and the Day MTM and Open legs tiles. No plain figure stands for one
// that is not known, and none hides the part of it that is: each unknown
// kind shows its known part and names what it leaves out, in one wording.
// Then all states at once on a phone, one of them stopped by its money
// limit: no view is wider than the screen, and the stop is in sight.
const FIG_DAY = '2027-01-05';
const FIG_STATES = (() => {
  const fut = { exch: 'NFO', symbol: 'NIFTY', type: 'FUT', expiry: '2027-01-28', lot_size: 75 };
  const call = { exch: 'NFO', symbol: 'NIFTY', type: 'CE', expiry: FIG_DAY, strike: '24000', lot_size: 75 };
  const put = { exch: 'NFO', symbol: 'NIFTY', type: 'PE', expiry: '2027-01-04', strike: '23800', lot_size: 75 };
  const later = { exch: 'NFO', symbol: 'NIFTY', type: 'FUT', expiry: '2027-02-25', lot_size: 75 };
  const bank = { exch: 'NFO', symbol: 'BANKNIFTY', type: 'FUT', expiry: '2027-01-28', lot_size: 30 };
  const at = `${FIG_DAY}T09:20:55.000+05:30`;
  const lastref = (inst, price, when) => ({ [`lastref:${key(inst)}`]: { day: FIG_DAY, ref: { price }, ...(when ? { at: when } : {}) } });
  const asOf = (words) => new RegExp(`^${words ? `${words.replace(/[()]/g, '\\$&')} ` : ''}\\(?as of 5 Jan 15:4\\d:\\d\\d\\)?$`);
  // A leg settled by the day's sweep without a price, and one closed at an
  // earlier day's mark, as the fallback marks record them.
  const settledBy = (sid, inst) => ({ [`fallback:${sid}|@|${key(inst)}`]: { strategy: sid, account_ref: '@', inst_key: key(inst),
    ref: 'settle:fallback:2027-01-04', at: `${FIG_DAY}T09:15:01.000+05:30`, price: null, day: '' } });
  const oldMark = (sid, inst, ref) => ({ [`fallback:${sid}|@|${key(inst)}`]: { strategy: sid, account_ref: '@', inst_key: key(inst),
    ref, at: `${FIG_DAY}T10:02:00.000+05:30`, price: '130', day: '2027-01-01' } });
  const settled = { inst: put, qty: 0, realized: '0', fill: 'settle:fallback:2027-01-04' };
  return [
    { state: 'alert', legs: [{ inst: fut, qty: 75 }], kv: lastref(fut, '120', at),
      open: '1,500.00 last alert price, 09:20', ltp: '120.00', dashLegs: '1',
      money: ['0.00', '1,500.00', '1,500.00'], pnl: '0.00', mtm: '1,500.00', tile: ['1,500.00', asOf('')] },
    { state: 'alert_untimed', legs: [{ inst: fut, qty: 75 }], kv: lastref(fut, '120'),
      open: '1,500.00 last alert price, time unknown', ltp: '120.00', dashLegs: '1',
      money: ['0.00', '1,500.00', '1,500.00'], pnl: '0.00', mtm: '1,500.00', tile: ['1,500.00', asOf('')] },
    { state: 'no_price', legs: [{ inst: later, qty: 75 }], kv: {},
      open: '—, no price today', ltp: '—', dashLegs: '1',
      money: ['0.00', '—, 0.00 known; 1 of 1 open leg has no price today', '—, 0.00 known; 1 of 1 open leg has no price today'],
      pnl: '0.00 realized only: 1 of 1 open leg has no price today', mtm: '—, 0.00 known; 1 of 1 open leg has no price today',
      tile: ['—', asOf('0.00 realized; 1 of 1 open leg has no price today')] },
    // The known part of a day with a leg unpriced: the day's realized and
    // the priced leg's unrealized, each where it shows.
    { state: 'no_price_known', legs: [{ inst: fut, qty: 75 }, { inst: later, qty: 75 },
      { inst: bank, qty: 0, realized: '750', fill: 'ui:fig2' }], kv: lastref(fut, '120', at),
      open: '1,500.00 last alert price, 09:20', ltp: '120.00', dashLegs: '2', closed: ['750.00'],
      money: ['750.00', '—, 1,500.00 known; 1 of 2 open legs has no price today', '—, 2,250.00 known; 1 of 2 open legs has no price today'],
      pnl: '750.00 realized only: 1 of 2 open legs has no price today', mtm: '—, 2,250.00 known; 1 of 2 open legs has no price today',
      tile: ['—', asOf('750.00 realized; 1,500.00 unrealized on 1 priced leg; 1 of 2 open legs has no price today')] },
    // An expired leg is grouped apart and counted apart: it settles with the broker.
    { state: 'expired', legs: [{ inst: call, qty: 75 }], kv: lastref(call, '150', at),
      expired: '3,750.00 at the last alert price, 09:20; expired at 15:30, settles with the broker', ltp: '150.00',
      dashLegs: '01 expired leg, settles with the broker',
      money: ['0.00', '3,750.00 1 expired leg at its last price, settles with the broker',
        '3,750.00 1 expired leg at its last price, settles with the broker'],
      pnl: '0.00', mtm: '3,750.00 1 expired leg at its last price, settles with the broker',
      tile: ['3,750.00', asOf('0.00 realized; 3,750.00 unrealized; 1 expired leg at its last price, settles with the broker')],
      legsTile: ['0', '1 expired leg, settles with the broker'] },
    { state: 'settled', legs: [settled], kv: settledBy('fig:settled', put),
      closed: ['—, settled without a price'], dashLegs: '0',
      money: ['—, 0.00 known; 1 leg settled without a price', '0.00', '—, 0.00 known; 1 leg settled without a price'],
      pnl: '—, 0.00 known; 1 leg settled without a price', mtm: '—, 0.00 known; 1 leg settled without a price',
      tile: ['—', asOf('0.00 realized; 1 leg settled without a price')] },
    // A day's real close beside a settlement without a price: the close's
    // realized is known, and shown.
    { state: 'settled_known', legs: [settled, { inst: fut, qty: 0, realized: '2250', fill: 'ui:fig3' }],
      kv: settledBy('fig:settled_known', put), closed: ['2,250.00', '—, settled without a price'], dashLegs: '0',
      money: ['—, 2,250.00 known; 1 leg settled without a price', '0.00', '—, 2,250.00 known; 1 leg settled without a price'],
      pnl: '—, 2,250.00 known; 1 leg settled without a price', mtm: '—, 2,250.00 known; 1 leg settled without a price',
      tile: ['—', asOf('2,250.00 realized; 1 leg settled without a price')] },
    // Which part rests on an earlier day's mark: the leg closed at it, not
    // the day's real closes beside it.
    { state: 'old_mark', legs: [{ inst: fut, qty: 0, realized: '0', fill: 'ui:fig1' }, { inst: bank, qty: 0, realized: '3750', fill: 'ui:fig4' }],
      kv: oldMark('fig:old_mark', fut, 'ui:fig1'),
      closed: ['0.00 at the last known price, from 1 Jan', '3,750.00'], dashLegs: '0',
      money: ['3,750.00 1 leg closed at 1 Jan prices', '0.00', '3,750.00 1 leg closed at 1 Jan prices'],
      pnl: '3,750.00 1 leg closed at 1 Jan prices', mtm: '3,750.00 1 leg closed at 1 Jan prices',
      tile: ['3,750.00', asOf('3,750.00 realized; 1 leg closed at 1 Jan prices')] },
  ];
  function key(i) { return [i.exch, i.symbol, i.type, i.expiry, i.strike || ''].join('|'); }
})();

// The book, fills and marks of the states named (the others removed).
function seedStates(db, paperRef, states) {
  const q = (v) => `'${String(v).replace(/'/g, "''")}'`;
  const key = (i) => [i.exch, i.symbol, i.type, i.expiry, i.strike || ''].join('|');
  const lines = ["DELETE FROM book WHERE strategy LIKE 'fig:%'", "DELETE FROM fills WHERE strategy LIKE 'fig:%'",
    "DELETE FROM kv WHERE k LIKE 'fallback:fig:%' OR k LIKE 'lastref:%'"];
  for (const c of states) {
    const sid = `fig:${c.state}`;
    lines.push(`INSERT OR IGNORE INTO strategies(id, name, source, code, enabled, settings, kill, added, created_at)
      VALUES(${q(sid)}, ${q(c.state)}, 'test', ${q(c.state)}, 1, '{}', 0, 1, '${FIG_DAY}')`);
    for (const leg of c.legs) {
      lines.push(`INSERT INTO book(strategy, account_ref, inst_key, inst, qty, avg_price, realized, updated_at)
        VALUES(${q(sid)}, ${q(paperRef)}, ${q(key(leg.inst))}, ${q(JSON.stringify(leg.inst))}, ${leg.qty}, '100',
        ${q(leg.realized || '0')}, '${FIG_DAY}T10:00:00.000+05:30')`);
      if (leg.fill) {
        lines.push(`INSERT INTO fills(ts, day, order_ref, strategy, account_ref, inst_key, side, qty, price, realized)
          VALUES('${FIG_DAY}T10:02:00.000+05:30', '${FIG_DAY}', ${q(leg.fill)}, ${q(sid)}, ${q(paperRef)}, ${q(key(leg.inst))},
          'sell', 75, '130', ${q(leg.realized)})`);
      }
    }
    for (const [k, v] of Object.entries(c.kv)) {
      const text = JSON.stringify(v).split('"@"').join(JSON.stringify(paperRef));
      lines.push(`INSERT OR REPLACE INTO kv(k, v) VALUES(${q(k.replace('|@|', `|${paperRef}|`))}, ${q(text)})`);
    }
  }
  sql(db, lines.join(';\n') + ';');
}

// The texts of one state's figures in each place they show.
async function figureTexts(page, sid) {
  return page.evaluate(async (id) => {
    const { strategyName } = await import('/page.js');
    const rowsOf = (table, strategy) => [...document.querySelectorAll(`${table} tbody tr`)]
      .filter((r) => r.cells[0] && r.cells[0].textContent === strategy);
    const name = strategyName(id);
    const [open] = rowsOf('#p-open', name);
    const [expired] = rowsOf('#p-expired', name);
    const priced = open || expired;
    const [money] = rowsOf('#m-totals', name);
    const dash = document.querySelector(`#d-strategies tr[data-strategy="${id}"]`);
    return {
      open: open ? open.cells[7].textContent : null, expired: expired ? expired.cells[7].textContent : null,
      ltp: priced ? priced.cells[6].textContent : null,
      closed: rowsOf('#p-closed', name).map((r) => r.cells[3].textContent).sort(),
      money: money ? [...money.cells].slice(3, 6).map((c) => c.textContent) : null,
      pnl: dash ? dash.cells[4].textContent : null, mtm: dash ? dash.cells[5].textContent : null,
      dashLegs: dash ? dash.cells[2].textContent : null,
      tile: [document.querySelector('#t-mtm').textContent, document.querySelector('#t-mtm-at').textContent],
      legsTile: [document.querySelector('#t-legs').textContent, document.querySelector('#t-legs-by').textContent],
    };
  }, sid);
}

async function figureStates(browser) {
  const clock = serverClock();
  clock.set(FIG_DAY, '15:40');
  const srv = await startServer(PROGRAM, clock.env);
  const db = path.join(srv.data, 'executor.db');
  const page = await (await browser.createBrowserContext()).newPage();
  await page.setViewport({ width: 1440, height: 900 });
  const problems = watch(page);
  await page.goto(srv.base + '/');
  await page.waitForSelector('#setup:not([hidden])');
  await fill(page, '#setup', { username: 'desk.four', password: PW, password2: PW });
  await page.waitForSelector('#app:not([hidden])');
  const paperRef = sql(db, "SELECT account_ref FROM accounts WHERE broker='paper' LIMIT 1");
  const views = ['positions', 'money', 'dashboard'];
  for (const c of FIG_STATES) {
    seedStates(db, paperRef, [c]);
    const sid = `fig:${c.state}`;
    // A mark of this book, then each view drawn from it.
    await page.waitForFunction(async (id) => (await import('/page.js')).state.strategies.some((r) => r.id === id), { timeout: 15000 }, sid);
    await page.evaluate(async () => (await import('/book.js')).refreshMtm());
    for (const v of views) {
      await go(page, v);
      await settled(page, v);
    }
    const want = (got) => {
      const w = { pnl: c.pnl, mtm: c.mtm, money: c.money, dashLegs: c.dashLegs, open: c.open || null, expired: c.expired || null,
        closed: [...(c.closed || [])].sort(), legsTile: c.legsTile || [c.dashLegs, ''] };
      if (c.open || c.expired) w.ltp = c.ltp;
      const same = Object.entries(w).every(([k, v]) => JSON.stringify(got[k]) === JSON.stringify(v));
      return same && got.tile[0] === c.tile[0] && c.tile[1].test(got.tile[1]);
    };
    let got = null;
    for (let i = 0; i < 60; i++) {
      await go(page, i % 2 ? 'positions' : 'money');
      await go(page, 'dashboard');
      got = await figureTexts(page, sid);
      if (want(got)) break;
      await new Promise((r) => setTimeout(r, 250));
    }
    assert.ok(want(got), `${c.state}: ${JSON.stringify(got)}`);
    // The phone's cards say the same as the tables, the expired legs' under
    // their own heading.
    await page.setViewport({ width: 390, height: 844 });
    await go(page, 'positions');
    const [box, label, text] = c.open ? ['#p-cards', 'MTM', c.open] : c.expired ? ['#p-expired-cards', 'MTM', c.expired]
      : ['#p-closed-cards', 'Realized, all days', c.closed[c.closed.length - 1]];
    await page.waitForFunction((sel, t) => [...document.querySelectorAll(sel)].some((e) => e.textContent === t),
      { timeout: 10000 }, `${box} .pos-card .pos-head .fig`, label + text);
    if (c.expired) {
      assert.equal(await page.$eval('#p-expired-panel h2', (e) => e.textContent), 'Expired, settles with the broker');
      assert.equal(await page.$$eval('#p-cards .pos-card', (cards) => cards.length), 0);
    }
    await page.setViewport({ width: 1440, height: 900 });
  }

  // Every state at once, on a phone, one strategy stopped for the day by
  // its money limit: the words wrap under their figures, no view is wider
  // than the screen, and the stop shows on the dashboard's row and in
  // Money, its button in reach.
  seedStates(db, paperRef, FIG_STATES);
  sql(db, `INSERT OR REPLACE INTO kv(k, v) VALUES('money_stop:${FIG_DAY}:fig:alert:${paperRef}',
    '{"at": "${FIG_DAY}T15:39:00.000+05:30", "why": "max loss 1000 reached"}')`);
  await page.evaluate(async () => (await import('/book.js')).refreshMtm());
  await page.setViewport({ width: 390, height: 844 });
  for (const name of VIEWS) {
    await go(page, name);
    await settled(page, name);
    await new Promise((r) => setTimeout(r, 300));
    const width = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(width[0] <= width[1], `${name} is ${width[0]} px wide at ${width[1]} px`);
  }
  // The dashboard's Day P&L and MTM stay on screen, their words under them,
  // and the stop under its strategy's name.
  await go(page, 'dashboard');
  await page.waitForFunction(() => /settled without a price/.test(document.querySelector('#d-strategies').textContent),
    { timeout: 15000 });
  const fit = await tableFit(page, '#d-strategies');
  assert.ok(fit.table <= fit.box && fit.page, JSON.stringify(fit));
  const stopped = 'stopped today on Paper 1: max loss 1000 reached';
  assert.deepEqual(await onScreen(page, '#d-strategies tr[data-strategy="fig:alert"] .stop'), [stopped]);
  // Money's stop and its button are in sight without scrolling sideways.
  await go(page, 'money');
  await page.waitForFunction(() => /stopped/.test(document.querySelector('#m-totals').textContent), { timeout: 15000 });
  assert.deepEqual(await onScreen(page, '#v-money .money-stop .badge.bad, #v-money .money-stop button'),
    ['stopped: max loss 1000 reached', 'Resume today']);
  await page.setViewport({ width: 1440, height: 900 });
  assert.deepEqual(problems, []);
  await page.close();
}

// The texts of the elements named that show whole within the screen and
// within the box they scroll in.
async function onScreen(page, sel) {
  return page.$$eval(sel, (els) => els.filter((e) => {
    const r = e.getBoundingClientRect();
    const box = (e.closest('.scroll') || document.documentElement).getBoundingClientRect();
    return r.width > 0 && r.left >= Math.max(0, box.left) - 0.5 && r.right <= Math.min(window.innerWidth, box.right) + 0.5;
  }).map((e) => e.textContent));
}

// The account form, the second paper account's funds and the page's load
// on a server whose clock is moved to a trading morning; then test alerts
// cut by a stop of that server, followed to their kept outcome.
async function keptAcrossRestart(browser) {
  const clock = serverClock();
  clock.set('2027-01-04', '10:00');
  const srv = await startServer(PROGRAM, clock.env);
  const db = path.join(srv.data, 'executor.db');
  const page = await (await browser.createBrowserContext()).newPage();
  await page.setViewport({ width: 1440, height: 900 });
  await page.goto(srv.base + '/');
  await page.waitForSelector('#setup:not([hidden])');
  await fill(page, '#setup', { username: 'desk.three', password: PW, password2: PW });
  await page.waitForSelector('#app:not([hidden])');
  await accountForm(page, db);
  await cutByStop(page, srv, clock.env);
}

// An account keeps its broker: the form goes back to "New account" after a
// save and when another broker is picked, and says which account a save
// changes; a save that names another broker for an account is refused.
async function accountForm(page, db) {
  const rows = () => sql(db, "SELECT label || ':' || broker || ':' || mode FROM accounts ORDER BY created_at").split('\n');
  const target = () => page.$eval('#account-target', (e) => e.textContent);
  const picked = () => page.$eval('#account-pick', (e) => e.value);
  const paper = sql(db, "SELECT account_ref FROM accounts WHERE broker='paper'");
  await go(page, 'accounts');
  await page.waitForSelector('#broker-pick option[value=zerodha]');
  await ready(page, '#account-pick');
  await page.select('#account-pick', paper);
  assert.equal(await page.$eval('#broker-pick', (e) => e.value), 'paper');
  assert.equal(await target(), `Saving changes the Paper (simulated) account Paper 1 (${paper}).`);
  // Another broker picked: a new account of that broker, the paper
  // account's label gone with it.
  await page.select('#broker-pick', 'zerodha');
  assert.equal(await picked(), '');
  assert.equal(await page.$eval('#account-save [name=label]', (e) => e.value), '');
  assert.equal(await target(), 'Saving adds a new Zerodha account.');
  await page.$eval('#account-save [name="cred:api_key"]', (e) => { e.value = 'kk'; });
  await page.$eval('#account-save [name="cred:api_secret"]', (e) => { e.value = 'ks'; });
  await fill(page, '#account-save', { label: 'My Zerodha' });
  await said(page, '#account-save', 'Account My Zerodha saved');
  assert.equal(await picked(), '');
  assert.equal(await target(), 'Saving adds a new Zerodha account.');
  const kite = sql(db, "SELECT account_ref FROM accounts WHERE broker='zerodha'");
  // A second save with Dhan picked over the Zerodha account adds a Dhan account.
  await page.select('#account-pick', kite);
  assert.equal(await target(), `Saving changes the Zerodha account My Zerodha (${kite}).`);
  await page.select('#broker-pick', 'dhan');
  assert.equal(await picked(), '');
  await fill(page, '#account-save', { label: 'My Dhan', client_code: '1000002' });
  await said(page, '#account-save', 'Account My Dhan saved');
  assert.deepEqual(rows(), ['Paper 1:paper:paper', 'My Zerodha:zerodha:live', 'My Dhan:dhan:live']);
  // A form that still names another broker for an account (as a page from
  // before this rule would send it) is refused beside the form; nothing changes.
  await page.select('#account-pick', paper);
  await page.$eval('#broker-pick', (e) => { e.value = 'zerodha'; });
  const audits = sql(db, 'SELECT count(*) FROM audit');
  await click(page, '#account-save button');
  assert.match(await said(page, '#account-save', 'An account keeps its broker: add a new account for Zerodha'), /bad/);
  assert.deepEqual(rows(), ['Paper 1:paper:paper', 'My Zerodha:zerodha:live', 'My Dhan:dhan:live']);
  assert.equal(sql(db, 'SELECT count(*) FROM audit'), audits);
  // Its own broker saves the picked account.
  await page.select('#account-pick', kite);
  await fill(page, '#account-save', { label: 'Kite desk' });
  await said(page, '#account-save', 'Account Kite desk saved');
  assert.equal(await picked(), '');
  assert.equal(sql(db, `SELECT label || ':' || broker FROM accounts WHERE account_ref='${kite}'`), 'Kite desk:zerodha');

  // A half-typed form survives a reload; no credential is kept.
  await page.select('#broker-pick', 'dhan');
  await page.type('#account-save [name=label]', 'Half typed');
  await page.type('#account-save [name=client_code]', 'C9');
  const cred = await page.$$eval('#cred-fields label:not([hidden]) input', (es) => es[0].name);
  await page.type(`#account-save [name="${cred}"]`, 'typed-key');
  await page.reload();
  await page.waitForSelector('#app:not([hidden])');
  await go(page, 'accounts');
  await page.waitForFunction(() => document.querySelector('#account-save [name=label]').value === 'Half typed',
    { timeout: 10000 });
  assert.equal(await page.$eval('#broker-pick', (e) => e.value), 'dhan');
  assert.equal(await picked(), '');
  assert.equal(await target(), 'Saving adds a new Dhan account.');
  assert.equal(await page.$eval('#account-save [name=client_code]', (e) => e.value), 'C9');
  assert.equal(await page.$eval(`#account-save [name="${cred}"]`, (e) => e.value), '');
  assert.doesNotMatch(await page.evaluate(() => localStorage.getItem('executor.account-form')), /typed-key/);
  await page.$eval('#account-save [name=client_code]', (e) => { e.value = ''; });

  // A second paper account added after the page's load shows its funds
  // without "Refresh funds".
  await page.select('#broker-pick', 'paper');
  await fill(page, '#account-save', { label: 'Paper 2' });
  await said(page, '#account-save', 'Account Paper 2 saved');
  assert.equal(await page.evaluate(() => localStorage.getItem('executor.account-form')), null);
  const paper2 = sql(db, "SELECT account_ref FROM accounts WHERE label='Paper 2'");
  await go(page, 'dashboard');
  await page.waitForFunction((ref) => {
    const row = document.querySelector(`#d-accounts tr[data-ref="${ref}"]`);
    return row && row.children[5].textContent === '10,00,000.00';
  }, { timeout: 15000 }, paper2);
  // A load on the Accounts view reads every paper account's funds; today's
  // signals are read once.
  let reads = 0;
  const count = (r) => { if (r.url().endsWith('/api/alerts?limit=30')) reads += 1; };
  page.on('request', count);
  await page.evaluate(() => { location.hash = 'accounts'; });
  await page.reload();
  await page.waitForSelector('#app:not([hidden])');
  for (const ref of [paper, paper2]) {
    await page.waitForFunction((r) => /Funds10,00,000\.00/.test(document.querySelector(`.account-card[data-ref="${r}"] .facts`)
      ?.textContent || ''), { timeout: 15000 }, ref);
  }
  await go(page, 'dashboard');
  await settled(page, 'dashboard');
  await new Promise((r) => setTimeout(r, 5000));  // a refresh or more after the load
  page.off('request', count);
  assert.equal(reads, 1);
  // Every button of the desktop Accounts view is 24 px tall or more.
  await go(page, 'accounts');
  await settled(page, 'accounts');
  const short = await page.$$eval('#v-accounts button', (bs) => bs.map((b) => [b.textContent, b.getBoundingClientRect().height])
    .filter(([, h]) => h > 0 && h < 24));
  assert.deepEqual(short, []);
}

// A test alert whose orders' watch loses the executor to a stop: the form
// waits it out, and after the restart (once as it stands, once after a
// reload) follows the kept alert to its stored outcome.
async function cutByStop(page, srv, env) {
  let hold = null;
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    if (hold && r.url().includes('/api/activity?strategy=test%3Acut')) {
      const h = hold;
      hold = null;
      h(r);
    } else {
      r.continue();
    }
  });
  const down = async () => {
    stopServer(srv.port);
    for (let i = 0; i < 100; i++) {
      try { await fetch(srv.base + '/api/auth'); } catch (e) { return; }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('the server did not stop');
  };
  for (const reload of [false, true]) {
    const held = new Promise((resolve) => { hold = resolve; });
    await go(page, 'signals');
    for (const [name, value] of Object.entries({ strategy: 'cut', kind: 'entry', side: 'buy', lots: '1', price: '100',
      target_lots: reload ? '2' : '1', exch: 'NFO', symbol: 'NIFTY', type: 'FUT', strike: '', expiry: '2027-01-28' })) {
      await page.$eval(`#test-alert [name=${name}]`, (e, v) => { e.value = v; }, value);
    }
    await page.$eval('#test-alert .result', (e) => { e.textContent = ''; });
    await click(page, '#test-alert button');
    // The first read of its orders goes out once the executor has stopped.
    const first = await held;
    await down();
    await first.continue();
    await page.waitForFunction(() => /can't be reached; it may be restarting\. Its orders are followed again once it is back\./
      .test(document.querySelector('#test-steps').textContent), { timeout: 15000 });
    assert.equal(await page.$eval('#test-alert .result', (e) => e.textContent), 'Working…');
    assert.match(await page.$eval('#test-steps', (e) => e.textContent), /^Decided: traded/);
    assert.ok(await page.evaluate(() => JSON.parse(localStorage.getItem('executor.test-alert')).watching),
      'the cut alert is no longer watched');
    await startServer(PROGRAM, env, srv);
    if (reload) {
      await page.reload();
      await page.waitForSelector('#app:not([hidden])');
      await go(page, 'signals');
    }
    // Each paper account takes the test strategy's order.
    assert.match(await said(page, '#test-alert', 'Filled (2 orders)', 30000), /ok/);
    assert.doesNotMatch(await page.$eval('#test-steps', (e) => e.textContent), /can't be reached/);
  }
  await page.setRequestInterception(false);
}

finish(main);
