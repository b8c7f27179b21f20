// The accounts page in headless Chromium against a test server that the C++
// test runs (its "test" broker's login page is a fake broker that redirects
// to the executor's callback): sign in, save an account, Log in, the popup
// lands on /callback/test, closes by itself, and the card shows logged in.
//   node accounts_browser.js BASE_URL USER PASSWORD
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const puppeteer = require('puppeteer-core');

const [BASE, USER, PW] = process.argv.slice(2);
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

async function main() {
  const browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    await page.goto(BASE + '/');
    await page.waitForFunction(() => !document.querySelector('#login').hidden, { timeout: 10000 });
    await page.type('#login [name=username]', USER);
    await page.type('#login [name=password]', PW);
    await page.click('#login button');
    await page.waitForFunction(() => document.querySelector('#broker-pick option[value=test]'), { timeout: 10000 });

    await page.select('#broker-pick', 'test');
    await page.type('#account-save [name=account_ref]', 'acc_web');
    await page.type('#account-save [name="cred:api_key"]', 'k-web');
    await page.click('#account-save button');
    await page.waitForSelector('.account-card[data-ref=acc_web]', { timeout: 10000 });

    const popupClosed = new Promise((resolve) => {
      browser.on('targetcreated', async (t) => {
        if (t.type() !== 'page') return;
        const p = await t.page();
        p.on('close', () => resolve(p.url()));
      });
    });
    await page.click('.account-card[data-ref=acc_web] button[data-act="Log in"]');
    const lastUrl = await Promise.race([popupClosed,
      new Promise((_, reject) => setTimeout(() => reject(new Error('the login window did not close')), 15000))]);
    assert.match(lastUrl, /\/callback\/test\?/);
    await page.waitForFunction(() =>
      document.querySelector('.account-card[data-ref=acc_web] .account-status').textContent === 'Session: logged in',
    { timeout: 10000 });
    const said = await page.$eval('#message', (m) => m.textContent);
    assert.match(said, /is logged in$/);
    console.log('accounts page: ok');
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
