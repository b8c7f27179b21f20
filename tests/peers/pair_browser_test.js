// The pair screen in headless Chromium against two real server programs:
// the primary set up from its screen shows a new code once, the backup is
// set up from its own screen with that code, a peer address without a
// scheme is refused in words, and "Sync now" on the backup reaches the
// primary.
//   node pair_browser_test.js SERVER_PROGRAM
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const { click, fill, finish, launch, said, startServer, watch } = require('./browser_kit');

const PROGRAM = process.argv[2];
const PW = 'correct horse battery';

async function signUp(browser, srv) {
  const page = await (await browser.createBrowserContext()).newPage();
  const problems = watch(page);
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
  await page.goto(srv.base + '/#pair');
  await page.waitForSelector('#setup:not([hidden])');
  await fill(page, '#setup', { username: 'admin', password: PW, password2: PW });
  await page.waitForSelector('#v-pair:not([hidden])', { timeout: 10000 });
  await page.waitForFunction(() => document.querySelector('#pair-facts').textContent.includes('single'),
    { timeout: 10000 });
  return { page, problems };
}

async function main() {
  const primary = await startServer(PROGRAM);
  const backup = await startServer(PROGRAM);
  const browser = await launch();
  try {
    const p = await signUp(browser, primary);
    const b = await signUp(browser, backup);

    // The primary: a new code, shown once.
    await p.page.select('#pair-setup [name=role]', 'primary');
    await click(p.page, '#pair-setup button');
    await said(p.page, '#pair-setup', 'This executor is now primary');
    const code = await p.page.$eval('#pair-new-code code', (e) => e.textContent);
    assert.match(code, /^EXP1\./);
    await p.page.waitForFunction(() => document.querySelector('#pair-facts').textContent.includes('standby'),
      { timeout: 10000 });

    // The backup, with the code pasted.
    await b.page.select('#pair-setup [name=role]', 'backup');
    await b.page.type('#pair-setup [name=code]', code);
    await click(b.page, '#pair-setup button');
    await said(b.page, '#pair-setup', 'This executor is now backup');
    assert.equal(await b.page.$eval('#pair-new-code', (e) => e.hidden), true);
    const gate = await b.page.$eval('#pair-gate', (e) => e.textContent);
    assert.match(gate, /^This executor is on standby/);

    // An address without its scheme is refused; nothing is stored.
    await fill(b.page, '#pair-settings', { peer_address: `127.0.0.1:${primary.port}` });
    const cls = await said(b.page, '#pair-settings', 'An address starts with https:// or http://');
    assert.match(cls, /bad/);
    await fill(b.page, '#pair-settings', { peer_address: primary.base + '/' });
    await said(b.page, '#pair-settings', 'Saved');

    // Sync now from the backup reaches the primary.
    await b.page.$eval('#pair-sync', (e) => e.click());
    const syncSaid = () => b.page.$eval('#pair-sync', (e) => e.parentElement.querySelector('.result').textContent);
    await b.page.waitForFunction(() => {
      const out = document.querySelector('#pair-sync').parentElement.querySelector('.result');
      return out && out.textContent && out.textContent !== 'Working…';
    }, { timeout: 20000 }).catch(async (e) => {
      console.error('said:', JSON.stringify(await syncSaid()), await b.page.evaluate(async () =>
        JSON.stringify(await (await fetch('/api/pair/sync_now', { method: 'POST' })).json())));
      throw e;
    });
    assert.equal(await syncSaid(), 'In contact with the other executor');
    const link = await b.page.$eval('#pair-link', (e) => e.textContent);
    assert.ok(link.includes(primary.base), link);
    assert.deepEqual([...p.problems, ...b.problems], []);
    console.log('pair screen: all checks passed');
  } finally {
    await browser.close();
  }
}

finish(main);
