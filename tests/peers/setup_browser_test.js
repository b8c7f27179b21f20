// The machine view's traffic-recording card and setup-file panel in headless
// Chromium against two real server programs on loopback: a window opened and
// stopped from the card, a setup file exported from the first server as a
// download and imported into the second from the file picker.
//   node setup_browser_test.js SERVER_PROGRAM
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { click: tap, fill, finish, launch, said, startServer, watch } = require('./browser_kit');

const PROGRAM = process.argv[2];
const PW = 'correct horse battery';
const PASS = 'a passphrase of some length';

function sql(srv, statement) {
  return execFileSync('sqlite3', [path.join(srv.data, 'executor.db'), statement]).toString().trim();
}

// A signed-in admin on the machine view of `srv`.
async function machineView(browser, srv) {
  const page = await browser.newPage();
  const problems = watch(page);
  await page.goto(srv.base + '/#machine');
  await page.waitForSelector('#setup:not([hidden])');
  await fill(page, '#setup', { username: 'admin', password: PW, password2: PW });
  await page.waitForSelector('#v-machine:not([hidden])', { timeout: 10000 });
  await page.waitForSelector('#setup-file:not([hidden])', { timeout: 10000 });
  return { page, problems };
}

// The facts of a card as {term: description}.
async function facts(page, sel) {
  return page.$eval(sel, (dl) => {
    const out = {};
    for (const dt of dl.querySelectorAll('dt')) out[dt.textContent] = dt.nextElementSibling.textContent;
    return out;
  });
}

// Clicks a panel's button; the class of the text it then shows beside it.
async function click(page, button, text) {
  await tap(page, button);
  return said(page, `.actions:has(${button})`, text);
}

async function recordingCard(page, srv) {
  await page.waitForFunction(() => document.querySelectorAll('#recording dt').length === 4, { timeout: 10000 });
  let shown = await facts(page, '#recording');
  assert.equal(shown.State, 'off');
  assert.equal(shown.Folder, path.join(srv.data, 'captures'));
  assert.equal(shown['Written today'], '0 characters');

  await page.$eval('#recording-hours', (el) => { el.value = '30'; });
  assert.match(await click(page, '#recording-open', 'Record for 1 to 24 hours'), /ok/);
  assert.equal(sql(srv, "SELECT json_extract(v, '$.recording.until') FROM kv WHERE k='settings'"), '',
    'a refused length stores no window');

  await page.$eval('#recording-hours', (el) => { el.value = '3'; });
  assert.match(await click(page, '#recording-open', 'Recording for 3 h'), /ok/);
  shown = await facts(page, '#recording');
  assert.equal(shown.State, 'recording');
  const until = Date.parse(JSON.parse(sql(srv, "SELECT v FROM kv WHERE k='settings'")).recording.until);
  assert.ok(Math.abs(until - Date.now() - 3 * 3600e3) < 120e3, 'the window ends three hours on');
  assert.notEqual(shown.Until, '-');

  assert.match(await click(page, '#recording-stop', 'Recording stopped'), /ok/);
  shown = await facts(page, '#recording');
  assert.equal(shown.State, 'off');
  assert.equal(shown.Until, '-');
}

// The exported file as the browser saved it.
async function exported(page, folder) {
  const cdp = await page.target().createCDPSession();
  await cdp.send('Page.setDownloadBehavior', { behavior: 'allow', downloadPath: folder });
  await page.$eval('#setup-pass', (el) => { el.value = 'short'; });
  assert.match(await click(page, '#setup-export', /10 or more characters/), /bad/);
  await page.$eval('#setup-pass', (el, p) => { el.value = p; }, PASS);
  assert.match(await click(page, '#setup-export', 'Exported with the keys sealed'), /ok/);
  for (let i = 0; i < 100; i++) {
    const done = fs.readdirSync(folder).filter((f) => f.endsWith('.json'));
    if (done.length) return path.join(folder, done[0]);
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('no download');
}

async function imported(page, file) {
  const input = await page.$('#setup-file-input');
  await input.uploadFile(file);
  await page.$eval('#setup-pass', (el) => { el.value = ''; });
  assert.match(await click(page, '#setup-import', /sealed with a passphrase: enter it/), /bad/);
  await page.$eval('#setup-pass', (el, p) => { el.value = p; }, PASS);
  assert.match(await click(page, '#setup-import', 'Setup imported'), /ok/);
  return facts(page, '#setup-summary');
}

async function main() {
  const first = await startServer(PROGRAM);
  const second = await startServer(PROGRAM);
  sql(first, "INSERT INTO strategies (id, name, source, settings, created_at) " +
    "VALUES ('s_web', 'From the browser', 'zentrovia', '{}', '2026-01-01T00:00:00')");
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'executor-downloads-'));
  const browser = await launch();
  try {
    const a = await machineView(browser, first);
    await recordingCard(a.page, first);
    const file = await exported(a.page, downloads);
    const content = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.equal(content.format, 'zentrovia-executor-setup');
    assert.ok(content.strategies.some((s) => s.id === 's_web'));

    const b = await machineView(browser, second);
    const summary = await imported(b.page, file);
    assert.equal(summary['Strategies added'], '1');
    assert.equal(summary['Keys imported'], 'no', 'no account here has keys');
    assert.equal(summary['Keys left out'], 'none');
    // What a setup file leaves with the machine it is imported on is named.
    assert.equal(summary['Kept from this machine'], 'ui, machine, https, pair, updates, cloud');
    assert.equal(sql(second, "SELECT name FROM strategies WHERE id='s_web'"), 'From the browser');
    assert.deepEqual([...a.problems, ...b.problems], []);
    console.log('recording card and setup file: all checks passed');
  } finally {
    await browser.close();
    fs.rmSync(downloads, { recursive: true, force: true });
  }
}

finish(main);
