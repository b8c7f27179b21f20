// The account card's inbound addresses in headless Chromium against the real
// server program on loopback: a Zerodha account's card shows its broker's
// postback address with where it goes, renews it, and asks for no address its
// broker does not use (no answer of 400 or more); a paper account's card shows
// none.
//   node browser_inbound_test.js SERVER_PROGRAM
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const { execFileSync } = require('child_process');
const path = require('path');
const { click, fill, finish, launch, startServer, watch } = require('./browser_kit');

const PROGRAM = process.argv[2];
const PW = 'correct horse battery';

// Asks the account's card for its addresses; the card's text once it holds `wanted`.
async function addresses(page, ref, wanted) {
  const card = `.account-card[data-ref="${ref}"]`;
  await page.waitForSelector(`${card} button[data-act=inbound]`, { timeout: 10000 });
  await click(page, `${card} button[data-act=inbound]`);
  await page.waitForFunction((sel, w) => {
    const out = document.querySelector(`${sel} .account-out`);
    return out && !out.hidden && out.textContent.includes(w);
  }, { timeout: 10000 }, card, wanted);
  return page.$eval(`${card} .account-out`, (el) => el.textContent);
}

async function main() {
  const srv = await startServer(PROGRAM);
  // An account of a broker that sends postbacks, written as the account
  // routes would store it.
  execFileSync('sqlite3', [path.join(srv.data, 'executor.db'),
    "INSERT INTO accounts(account_ref, broker, label, client_code, mode, created_at) " +
    "VALUES('Z1', 'zerodha', 'Kite', 'AB1234', 'live', '2026-01-01T00:00:00')"]);
  const browser = await launch();
  try {
    const page = await browser.newPage();
    const problems = watch(page);
    page.on('response', (r) => { if (r.status() >= 400) problems.push(`answered ${r.status()}: ${r.url()}`); });
    await page.goto(srv.base + '/#accounts');
    await page.waitForSelector('#setup:not([hidden])');
    await fill(page, '#setup', { username: 'admin', password: PW, password2: PW });
    await page.waitForSelector('#v-accounts:not([hidden])', { timeout: 10000 });

    const shown = await addresses(page, 'Z1', '/postback/zerodha/');
    const url = await page.$eval('.account-card[data-ref=Z1] .inbound-postback code', (el) => el.textContent);
    assert.match(url, new RegExp(`^${srv.base}/postback/zerodha/[A-Za-z0-9_-]{24}$`));
    assert.match(shown, /Postback URL/, 'the card says where the address goes');
    const served = await (await fetch(srv.base + new URL(url).pathname, { method: 'POST', body: '{}' })).status;
    assert.equal(served, 403, 'the shown address is this executor\'s: an unsigned postback is refused, not unknown');

    await click(page, '.account-card[data-ref=Z1] button[data-act=inbound-new]');
    await page.waitForFunction((old) => {
      const code = document.querySelector('.account-card[data-ref=Z1] .inbound-postback code');
      return code && code.textContent !== old;
    }, { timeout: 10000 }, url);
    assert.deepEqual(problems, []);

    const paper = execFileSync('sqlite3', [path.join(srv.data, 'executor.db'),
      "SELECT account_ref FROM accounts WHERE broker='paper'"]).toString().trim();
    // A paper account's card has no addresses to ask for.
    await page.waitForSelector(`.account-card[data-ref="${paper}"]`);
    assert.equal(await page.$(`.account-card[data-ref="${paper}"] button[data-act=inbound]`), null);
    console.log('inbound addresses: all checks passed');
  } finally {
    await browser.close();
  }
}

finish(main);
