// The account card's inbound addresses in headless Chromium against the real
// server program on loopback: a Zerodha account's card shows its broker's
// postback address with where it goes, renews it, and a paper account's card
// shows none.
//   node browser_inbound_test.js SERVER_PROGRAM
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const { execFileSync } = require('child_process');
const path = require('path');
const puppeteer = require('puppeteer-core');
const { CHROMIUM, fill, finish, startServer } = require('./browser_kit');

const PROGRAM = process.argv[2];
const PW = 'correct horse battery';

async function cardText(page, wanted) {
  await page.waitForFunction((w) => {
    const card = document.querySelector('#inbound-card');
    return !card.hidden && card.textContent.includes(w);
  }, { timeout: 10000 }, wanted);
  return page.$eval('#inbound-card', (el) => el.textContent);
}

async function main() {
  const srv = await startServer(PROGRAM);
  // An account of a broker that sends postbacks, written as the account
  // routes would store it.
  execFileSync('sqlite3', [path.join(srv.data, 'executor.db'),
    "INSERT INTO accounts(account_ref, broker, label, client_code, mode, created_at) " +
    "VALUES('Z1', 'zerodha', 'Kite', 'AB1234', 'live', '2026-01-01T00:00:00')"]);
  const browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    await page.goto(srv.base + '/');
    await page.waitForFunction(() => !document.querySelector('#setup').hidden || !document.querySelector('#shell').hidden);
    if (!(await page.$eval('#setup', (el) => el.hidden))) {
      await fill(page, '#setup', { username: 'admin', password: PW });
    }
    await page.waitForFunction(() => !document.querySelector('#shell').hidden, { timeout: 10000 });

    await fill(page, '#inbound-show', { ref: 'Z1' });
    const shown = await cardText(page, '/postback/zerodha/');
    const url = await page.$eval('#inbound-card .inbound-postback code', (el) => el.textContent);
    assert.match(url, new RegExp(`^${srv.base}/postback/zerodha/[A-Za-z0-9_-]{24}$`));
    assert.match(shown, /Postback URL/, 'the card says where the address goes');
    const served = await (await fetch(srv.base + new URL(url).pathname, { method: 'POST', body: '{}' })).status;
    assert.equal(served, 403, 'the shown address is this executor\'s: an unsigned postback is refused, not unknown');

    await page.click('#inbound-card .inbound-new');
    await page.waitForFunction((old) => {
      const code = document.querySelector('#inbound-card .inbound-postback code');
      return code && code.textContent !== old;
    }, { timeout: 10000 }, url);

    const paper = execFileSync('sqlite3', [path.join(srv.data, 'executor.db'),
      "SELECT account_ref FROM accounts WHERE broker='paper'"]).toString().trim();
    await fill(page, '#inbound-show', { ref: paper });
    await cardText(page, 'sends nothing to this executor');
    console.log('inbound addresses: all checks passed');
  } finally {
    await browser.close();
  }
}

finish(main);
