// The browser interface in headless Chromium against the real server program
// on loopback: the first visit's set-up, sign-in and sign-out, admin and
// member screens, a password change ending another browser's session, the
// app-window sign-in, a set-up finished late by a second browser, and
// refusals of another site's page and of a foreign Host.
//   node browser_test.js SERVER_PROGRAM
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { click, fill, finish, launch, said, startServer: start } = require('./browser_kit');

const PROGRAM = process.argv[2];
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

    // The admin adds a member.
    await view(pa, 'users');
    await fill(pa, '#user-save', { username: 'bob', password: 'bob password 1' });
    await said(pa, '#user-save', 'User saved');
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
    await pd.evaluate(() => api('POST', '/api/users', { username: 'carol', password: 'carol password', role: 'member' })
      .catch(() => {}));
    await shows(pd, '#login');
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
    await said(px, '#login', 'Too many attempts; wait 5 minutes');
    other.server.close();
    console.log('browser interface: all checks passed');
  } finally {
    await browser.close();
  }
}

finish(main);
