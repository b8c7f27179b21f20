// The browser interface in headless Chromium against the real server program
// on loopback: the first visit's set-up, sign-in and sign-out, admin and
// member screens, a password change ending another browser's session, the
// app-window sign-in, a set-up finished late by a second browser, and
// refusals of another site's page and of a foreign Host. Then the day's
// money under a server clock moved across India midnight (libfaketime): a
// mark of the day before is never today's, every fill and close is marked
// with no legs open, a restart keeps no earlier run's time; the settings'
// refusals beside their fields; the 390 px header and closed legs as cards;
// a page left open across an update asks for a reload.
//   node browser_test.js SERVER_PROGRAM [SCREENSHOT_FOLDER]
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const os = require('os');
const { IST_MS, click, fill, finish, launch, said, serverClock, startServer: start, stopServer } = require('./browser_kit');

const [PROGRAM, SHOTS] = process.argv.slice(2);
const PW = 'correct horse battery';

const startServer = () => start(PROGRAM);

// The app window's single-use sign-in token: "<ts>.<nonce>.<HMAC-SHA256>"
// under the run's window key.
function windowToken(data) {
  const token = JSON.parse(fs.readFileSync(path.join(data, 'app', 'ui.json'), 'utf8')).token;
  const key = crypto.createHash('sha256').update('zentrovia-executor:window-signin:' + token).digest('hex').slice(0, 32);
  const ts = String(Math.floor(Date.now() / 1000));
  const nonce = crypto.randomBytes(12).toString('base64url');
  return `${ts}.${nonce}.` + crypto.createHmac('sha256', key).update(`${ts}.${nonce}`).digest('hex');
}

// Another site on another port of this computer: a link to the executor,
// and a page that tries to add an admin with the visitor's cookie.
function otherSite(target) {
  const pages = {
    '/link': `<a id="go" href="${target}/">open</a>`,
    '/attack': `<script>
      fetch('${target}/api/users', { method: 'POST', mode: 'no-cors', credentials: 'include',
        headers: { 'Content-Type': 'text/plain' },
        body: JSON.stringify({ username: 'mallory', password: 'mallory password', role: 'admin' }) })
        .finally(() => { document.title = 'sent'; });
      </script>`,
  };
  const server = http.createServer((req, res) => {
    res.writeHead(pages[req.url] ? 200 : 404, { 'Content-Type': 'text/html' });
    res.end(pages[req.url] || '');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, base: `http://127.0.0.1:${server.address().port}` })));
}

// Which screen shows: the set-up or sign-in card, or the signed-in app.
async function screen(page) {
  const visible = () => ['#setup', '#login', '#app'].find((s) => {
    const e = document.querySelector(s);
    return !e.hidden && !e.closest('[hidden]');
  });
  await page.waitForFunction(visible);
  return page.evaluate(visible);
}

async function shows(page, id) {
  await page.waitForFunction((sel) => !document.querySelector(sel).hidden, { timeout: 10000 }, id);
}

async function view(page, name) {
  await page.evaluate((n) => { location.hash = n; }, name);
  await shows(page, `#v-${name}`);
}

async function who(page) {
  await page.waitForFunction(() => !document.querySelector('#who').hidden && document.querySelector('#who').textContent);
  return page.$eval('#who', (el) => el.textContent);
}

// India date "YYYY-MM-DD" `days` after today's.
function istDate(days) {
  return new Date(Date.now() + IST_MS + days * 86400e3).toISOString().slice(0, 10);
}

// A test alert of the demo strategy through the route the form uses, then
// the wait until the strategy holds `lots` lots.
async function trade(page, kind, side, price, lots, expiry) {
  const status = await page.evaluate(async (b) => (await fetch('/api/test-alert', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) })).status,
  { kind, strategy: 'demo', side, lots: '1', price, target_lots: String(lots),
    inst: { exch: 'NFO', symbol: 'NIFTY', type: 'FUT', lot_size: '75', expiry } });
  assert.equal(status, 200);
  await page.waitForFunction(async (n) => {
    const st = await (await fetch('/api/state')).json();
    const row = st.strategies.find((r) => r.id === 'test:demo');
    return row && row.open_legs === n && st.working_orders === 0;
  }, { timeout: 20000, polling: 250 }, lots ? 1 : 0);
}

// The dashboard's day MTM tile and the demo strategy's Day P&L, once
// `done(tile)` holds for them.
async function dayMoney(page, done) {
  const read = () => {
    const row = document.querySelector('#d-strategies tr[data-strategy="test:demo"]');
    return { mtm: document.querySelector('#t-mtm').textContent, at: document.querySelector('#t-mtm-at').textContent,
      pnl: row ? row.children[4].textContent : null };
  };
  await page.waitForFunction(`(${done})((${read})())`, { timeout: 40000, polling: 200 });
  return page.evaluate(read);
}

async function dayMoneyRun(browser) {
  const clock = serverClock();
  const [day1, day2] = [istDate(0), istDate(1)];
  const label = (day) => `${Number(day.slice(8))} ${new Date(`${day}T00:00:00Z`).toUTCString().slice(8, 11)}`;
  const expiry = istDate(60);
  clock.set(day1, '23:40:00');
  const srv = await start(PROGRAM, clock.env);
  const page = await (await browser.createBrowserContext()).newPage();
  await page.setViewport({ width: 1366, height: 900 });
  await page.goto(srv.base + '/#dashboard');
  await fill(page, '#setup', { username: 'admin', password: PW, password2: PW });
  await shows(page, '#v-dashboard');
  assert.equal((await page.evaluate(async () => (await (await fetch('/api/state')).json()).now)).slice(0, 10), day1);

  // Day one: a lot bought at 100 and sold at 120 (an adjustment: paper
  // exits keep the trading window), no leg left open: the close is marked
  // at once, with the day's 75 x 20.
  await trade(page, 'entry', 'buy', '100', 1, expiry);
  await trade(page, 'adjust', 'sell', '120', 0, expiry);
  let tile = await dayMoney(page, (t) => t.mtm === '1,500.00');
  assert.match(tile.at, new RegExp(`^as of ${label(day1)} 23:4`));
  assert.equal(tile.pnl, '1,500.00');

  // Past India midnight the day before's mark is no figure of today: the
  // tile says so until today's own mark, which holds nothing realized.
  clock.set(day2, '00:05:00');
  tile = await dayMoney(page, (t) => !t.at.includes('23:4'));
  assert.ok((tile.at === 'no mark yet today' && tile.mtm === '—' && tile.pnl === '') ||
    (tile.at.startsWith(`as of ${label(day2)} 00:0`) && tile.mtm === '0.00'), JSON.stringify(tile));
  tile = await dayMoney(page, (t) => t.at.startsWith('as of ') && !t.at.includes('23:4'));
  assert.deepEqual([tile.mtm, tile.pnl], ['0.00', '0.00']);
  assert.match(tile.at, new RegExp(`^as of ${label(day2)} 00:0`));

  // Day two's own trade: again marked at its close.
  await trade(page, 'entry', 'buy', '100', 1, expiry);
  await trade(page, 'adjust', 'sell', '110', 0, expiry);
  tile = await dayMoney(page, (t) => t.mtm === '750.00');
  assert.equal(tile.pnl, '750.00');

  // A restart: the page comes back to a mark of the new run, not the last
  // one of the run before.
  const before = tile.at;
  clock.set(day2, '00:30:00');
  stopServer(srv.port);
  await page.waitForSelector('#st-conn:not([hidden])', { timeout: 15000 });
  await start(PROGRAM, clock.env, srv);
  tile = await dayMoney(page, (t) => t.at.startsWith('as of ') && / 00:3\d:/.test(t.at));
  assert.notEqual(tile.at, before);
  assert.equal(tile.mtm, '750.00');

  // A reload over the same book takes that run's mark as it is: nothing is
  // valued again.
  const marked = tile.at;
  let marks = 0;
  const count = (r) => { if (r.url().endsWith('/api/mtm/refresh')) marks += 1; };
  page.on('request', count);
  await page.reload();
  tile = await dayMoney(page, (t) => t.at.startsWith('as of '));
  await new Promise((r) => setTimeout(r, 5000));  // a refresh or more after the load
  page.off('request', count);
  assert.equal(marks, 0);
  assert.deepEqual([tile.at, tile.mtm], [marked, '750.00']);

  // Settings: a window whose stop is not after its start is refused beside
  // both its fields; a slip in the expert view's JSON is named by its place.
  await view(page, 'settings');
  await fill(page, '#set-window', { 'window.entry_from': '09:15', 'window.entry_to': '09:00' });
  assert.match(await said(page, '#set-window', 'Not saved: 2 settings need a change.'), /bad/);
  const besides = await page.$$eval('#set-window label', (ls) => ls.filter((l) => l.querySelector('.field-error'))
    .map((l) => l.querySelector('[name]').name));
  assert.deepEqual(besides, ['window.entry_from', 'window.entry_to']);
  await click(page, '#settings-json summary');
  await page.$eval('#settings-json [name=doc]', (e) => { e.value = '{\n  "window": {\n    "entry_from": "09:15",\n  }\n}'; });
  await click(page, '#settings-json button');
  assert.match(await said(page, '#settings-json', 'Not JSON at line 4, column 3: a name in double quotes was expected there.'), /bad/);

  // A phone: the market and the kill switch whole in the header, without a
  // swipe; the closed legs as cards.
  await page.setViewport({ width: 390, height: 844 });
  await view(page, 'positions');
  await page.waitForSelector('#p-closed-cards .pos-card', { timeout: 10000 });
  assert.equal(await page.$eval('#p-closed', (e) => e.getBoundingClientRect().height), 0);
  assert.match(await page.$eval('#p-closed-cards .pos-card', (e) => e.textContent), /^NIFTY .*FUTRealized/);
  await page.waitForSelector('#st-market:not([hidden])', { timeout: 10000 });
  const header = await page.evaluate(() => {
    const whole = (sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth;
    };
    const status = document.querySelector('#status');
    return { market: whole('#st-market'), trading: whole('#st-trading'), cut: status.scrollWidth > status.clientWidth,
      height: document.querySelector('#top').getBoundingClientRect().height,
      page: document.documentElement.scrollWidth <= window.innerWidth };
  });
  assert.deepEqual(header, { market: true, trading: true, cut: false, height: header.height, page: true });
  assert.ok(header.height <= 110, `the phone header is ${header.height} px high`);
  if (SHOTS) {
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, 'header-390.png'), clip: { x: 0, y: 0, width: 390, height: 200 } });
    await page.screenshot({ path: path.join(SHOTS, 'closed-legs-390.png'), fullPage: true });
  }
}

// A page left open across an update: a state that names another interface
// build asks for a reload in one line with its button, which reloads; a
// view whose code fails to load (an import the page's shared modules do not
// give, as an old page meets a new view's file) asks for a reload too, also
// when opened again.
async function reloadAsked(browser, srv) {
  const page = await (await browser.createBrowserContext()).newPage();
  await page.goto(`${srv.base}/local/signin?t=${windowToken(srv.data)}`);
  assert.equal(await who(page), 'admin (admin)');
  const line = () => page.$eval('#reload-banner', (e) => (e.hidden ? '' : e.textContent.replace(/\s+/g, ' ').trim()));
  const asked = (text) => page.waitForFunction((t) => {
    const e = document.querySelector('#reload-banner');
    return !e.hidden && e.textContent.includes(t);
  }, { timeout: 15000 }, text);
  await page.waitForFunction(async () => (await import('/page.js')).state !== null, { timeout: 15000 });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await line(), '');
  // The server as it answers once restarted with other interface files.
  await page.evaluate(() => {
    const real = window.fetch;
    window.fetch = async (...args) => {
      const res = await real(...args);
      if (!String(args[0]).endsWith('/api/state') || !res.ok) return res;
      const body = await res.json();
      return new Response(JSON.stringify({ ...body, ui_build: 'f00dfeed0000' }), { status: res.status, headers: res.headers });
    };
  });
  await asked('A new version of this interface is ready: reload the page.');
  assert.equal(await line(), 'A new version of this interface is ready: reload the page. Reload the page');
  await Promise.all([page.waitForNavigation(), click(page, '#reload-page')]);
  assert.equal(await who(page), 'admin (admin)');
  await new Promise((r) => setTimeout(r, 4500));  // a refresh after the reload
  assert.equal(await line(), '');

  await page.setRequestInterception(true);
  page.on('request', (r) => (r.url().endsWith('/pair.js')
    ? r.respond({ status: 200, contentType: 'application/javascript; charset=utf-8',
      body: 'import { notThere } from "./dom.js";\nexport async function load() { notThere(); }\n' })
    : r.continue()));
  for (const name of ['pair', 'dashboard', 'pair']) await view(page, name);
  await asked('This page could not be loaded: reload the page.');
  assert.deepEqual(await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent)), []);
  await page.close();
}

async function main() {
  const browser = await launch(['--host-resolver-rules=MAP rebind.test 127.0.0.1']);
  try {
    // A plain local visit before any user exists gets the set-up card; no
    // hidden first admin is made behind it.
    {
      const fresh = await startServer();
      const ctx = await browser.createBrowserContext();
      const page = await ctx.newPage();
      await page.goto(fresh.base + '/');
      assert.equal(await screen(page), '#setup');
      const auth = await page.evaluate(async () => (await fetch('/api/auth')).json());
      assert.equal(auth.setup, false);
      assert.equal(auth.authed, false);
      // The name field comes focused and empty, its suggestion only shown:
      // what is typed is the whole name.
      await page.waitForFunction(() => document.activeElement && document.activeElement.name === 'username');
      await page.keyboard.type('trader');
      assert.deepEqual(await page.$eval('#setup [name=username]', (e) => [e.value, e.placeholder]), ['trader', 'admin']);
      // A second browser that finishes the set-up form after the first one
      // did is sent to the sign-in card with a sentence.
      const late = await (await browser.createBrowserContext()).newPage();
      await late.goto(fresh.base + '/');
      assert.equal(await screen(late), '#setup');
      await fill(page, '#setup', { username: 'first', password: PW, password2: PW });
      assert.equal(await who(page), 'first (admin)');
      await fill(late, '#setup', { username: 'second', password: PW, password2: PW });
      await shows(late, '#login');
      assert.match(await said(late, '#login', /set up from another browser/), /bad/);
      await ctx.close();
    }

    const srv = await startServer();
    const other = await otherSite(srv.base);

    // Reached from another site's link: no password-less sign-in, set-up.
    const a = await browser.createBrowserContext();
    const pa = await a.newPage();
    await pa.goto(other.base + '/link');
    await Promise.all([pa.waitForNavigation(), pa.click('#go')]);
    assert.equal(await screen(pa), '#setup');
    await fill(pa, '#setup', { username: 'Admin', password: PW, password2: PW + 'x' });
    assert.match(await said(pa, '#setup', 'The two passwords differ.'), /bad/);
    await fill(pa, '#setup', { username: 'Admin', password: PW, password2: PW });
    assert.equal(await who(pa), 'admin (admin)');
    const [cookie] = (await pa.cookies()).filter((c) => c.name === 'xs');
    assert.ok(cookie && cookie.httpOnly && cookie.sameSite === 'Lax');

    // The admin adds a member. Each field that breaks a rule is marked,
    // with its sentence beside it.
    await view(pa, 'users');
    const besideFields = () => pa.$$eval('#user-save label', (ls) => ls.filter((l) => l.querySelector('.field-error'))
      .map((l) => [l.querySelector('[name]').name, l.querySelector('[name]').getAttribute('aria-invalid'),
        l.querySelector('.field-error').textContent]));
    await fill(pa, '#user-save', { username: 'b', password: 'short' });
    assert.match(await said(pa, '#user-save', 'Not saved: 2 fields need a change.'), /bad/);
    assert.deepEqual(await besideFields(), [
      ['username', 'true', 'Use 2-32 letters, digits, dot, dash or underscore for the user name.'],
      ['password', 'true', 'Use at least 10 characters for the password.']]);
    await fill(pa, '#user-save', { username: 'bob', password: 'short' });
    assert.match(await said(pa, '#user-save', 'Use at least 10 characters for the password.'), /bad/);
    assert.deepEqual(await besideFields(), [['password', 'true', 'Use at least 10 characters for the password.']]);
    await fill(pa, '#user-save', { username: 'bob', password: 'bob password 1' });
    await said(pa, '#user-save', 'User saved');
    assert.deepEqual(await besideFields(), []);
    await pa.waitForSelector('tr[data-user="bob"] button.remove');

    // A plain visit once users exist gets the sign-in screen; the member's shell.
    const b = await browser.createBrowserContext();
    const pb = await b.newPage();
    await pb.goto(srv.base + '/');
    assert.equal(await screen(pb), '#login');
    await fill(pb, '#login', { username: 'bob', password: 'bob password 1' });
    assert.equal(await who(pb), 'bob');
    await view(pb, 'users');
    await pb.waitForSelector('tr[data-user="admin"]');
    assert.equal(await pb.$eval('#user-save', (el) => el.hidden), true);
    assert.equal(await pb.$('button.remove'), null);
    // Members see the update status, not its buttons.
    await view(pb, 'machine');
    await pb.waitForFunction(() => document.querySelector('#updates dd'));
    assert.equal(await pb.$eval('#update-actions', (el) => el.hidden), true);
    await click(pb, '#signout');
    await shows(pb, '#login');

    // An admin's check that cannot reach the release server says why.
    await view(pa, 'machine');
    await pa.waitForFunction(() => !document.querySelector('#update-actions').hidden);
    await click(pa, '#update-check');
    assert.match(await said(pa, '#update-actions', /^The update check failed: /), /bad/);
    // After a failed check the newest release is not known, so it is not "this one".
    await pa.waitForFunction(() => [...document.querySelectorAll('#updates dt')]
      .some((dt) => dt.textContent === 'Newest release' && dt.nextElementSibling.textContent.startsWith('not known')));
    // A plain run is not stopped from the page: the panel says where instead.
    assert.equal(await pa.$eval('#quit', (b) => b.hidden), true);
    assert.match(await pa.$eval('#quit-where', (e) => (e.hidden ? '' : e.textContent)), /where it was started \(Ctrl\+C/);

    // The diagnostics card shows today's counts; with no link to the signal
    // service a send is refused with its sentence beside the button.
    await view(pa, 'signals');
    await pa.waitForFunction(() => document.querySelector('#diag-counts').textContent.startsWith('Today: '));
    await click(pa, '#diag-send');
    await said(pa, '#diagnostics', /^(Diagnostics are switched off|Not connected to Zentrovia right now)/);

    // A second browser signed in as admin loses its session when the admin
    // changes the password elsewhere; its next call returns to sign-in.
    const d = await browser.createBrowserContext();
    const pd = await d.newPage();
    await pd.goto(srv.base + '/');
    await fill(pd, '#login', { username: 'admin', password: PW });
    assert.equal(await who(pd), 'admin (admin)');
    await view(pd, 'users');
    await view(pa, 'settings');
    await fill(pa, '#my-password', { current: PW, password: 'a brand new password' });
    await said(pa, '#my-password', 'Password changed');
    // Its next call, the form's or a refresh's, whichever comes first.
    await pd.evaluate(async () => (await import('/api.js')).api('POST', '/api/users',
      { username: 'carol', password: 'carol password', role: 'member' }).catch(() => {}));
    await shows(pd, '#login');
    assert.match(await said(pd, '#login', 'Your session ended; sign in again.'), /bad/);
    // Signed in again, the same view comes back.
    await fill(pd, '#login', { username: 'admin', password: 'a brand new password' });
    await shows(pd, '#v-users');
    const list = await pa.evaluate(async () => (await (await fetch('/api/users')).json()).users.map((u) => u.username));
    assert.ok(!list.includes('carol'), 'a session ended by the password change still worked');

    // Another site's page, with the admin's cookie: refused, nothing stored.
    const pe = await a.newPage();
    const refused = new Promise((resolve) => pe.on('response', (r) => { if (r.url().endsWith('/api/users')) resolve(r.status()); }));
    await pe.goto(other.base + '/attack');
    await pe.waitForFunction(() => document.title === 'sent');
    const users = await pa.evaluate(async () => (await (await fetch('/api/users')).json()).users.map((u) => u.username));
    assert.ok(!users.includes('mallory'), 'the other site added a user');
    const status = await Promise.race([refused, new Promise((r) => setTimeout(() => r('no response seen'), 2000))]);
    if (status !== 'no response seen') assert.equal(status, 403);

    // A name that rebinds to this computer is not this server's name.
    const pr = await a.newPage();
    const rebound = await pr.goto(`http://rebind.test:${srv.port}/api/auth`);
    assert.equal(rebound.status(), 403);

    // The app window's sign-in with a token under the run's key picks the first enabled admin.
    const w = await browser.createBrowserContext();
    const pw = await w.newPage();
    await pw.goto(`${srv.base}/local/signin?t=${windowToken(srv.data)}`);
    assert.equal(await who(pw), 'admin (admin)');
    const x = await browser.createBrowserContext();
    const px = await x.newPage();
    await px.goto(`${srv.base}/local/signin?t=${'0'.repeat(32)}`);
    assert.equal(await screen(px), '#login');

    // Five wrong passwords make the sixth attempt wait (last: it blocks this address).
    // (Each refusal keeps the typed name.)
    for (let i = 0; i < 5; i++) {
      await fill(px, '#login', { username: 'admin', password: 'wrong password ' + i });
      assert.match(await said(px, '#login', 'Wrong user name or password'), /bad/);
      assert.equal(await px.$eval('#login [name=username]', (e) => e.value), 'admin');
      await px.$eval('#login .result', (el) => { el.textContent = ''; });
    }
    await fill(px, '#login', { username: 'admin', password: 'a brand new password' });
    await said(px, '#login', 'This user is locked for 5 minutes after 5 failed sign-ins');
    // Only that name is held back at this address: a member signs in.
    await fill(px, '#login', { username: 'bob', password: 'bob password 1' });
    assert.equal(await who(px), 'bob');
    other.server.close();
    await reloadAsked(browser, srv);
    await dayMoneyRun(browser);
    console.log('browser interface: all checks passed');
  } finally {
    await browser.close();
  }
}

finish(main);
