// The accounts page in headless Chromium against a test server that the C++
// test runs (its "test" broker's login page is a fake broker that redirects
// to the executor's callback): sign in, save an account labelled "Web", Log
// in, the popup lands on /callback/test, closes by itself, and the card shows
// logged in. With "auto-now" last, the card's "Try automatic login now" logs it in through
// the automatic login instead of the login window.
//   node accounts_browser.js BASE_URL USER PASSWORD [auto-now]
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const { click, fill, launch, finish } = require('./browser_kit');

const [BASE, USER, PW, MODE] = process.argv.slice(2);

async function main() {
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(BASE + '/#accounts');
    await page.waitForFunction(() => !document.querySelector('#login').hidden, { timeout: 10000 });
    await fill(page, '#login', { username: USER, password: PW });
    await page.waitForFunction(() => document.querySelector('#broker-pick option[value=test]'), { timeout: 10000 });

    await page.select('#broker-pick', 'test');
    await fill(page, '#account-save', { label: 'Web', 'cred:api_key': 'k-web' });
    await page.waitForFunction(() => [...document.querySelectorAll('.account-card h3')].some((h) => h.textContent === 'Web'),
      { timeout: 10000 });
    const ref = await page.$$eval('.account-card', (cards) => cards.find((c) => c.querySelector('h3').textContent === 'Web').dataset.ref);
    const card = `.account-card[data-ref="${ref}"]`;

    if (MODE === 'auto-now') {
      await click(page, `${card} button[data-act="auto-now"]`);
      await page.waitForFunction((sel) => /Logged in$/.test(document.querySelector(`${sel} > .result`).textContent),
        { timeout: 15000 }, card);
      await page.waitForFunction((sel) => document.querySelector(`${sel} .account-status`).textContent.startsWith('Logged in'),
        { timeout: 10000 }, card);
      console.log('accounts page, log in now: ok');
      return;
    }

    const popupClosed = new Promise((resolve) => {
      browser.on('targetcreated', async (t) => {
        if (t.type() !== 'page') return;
        const p = await t.page();
        p.on('close', () => resolve(p.url()));
      });
    });
    await click(page, `${card} button[data-act="Log in"]`);
    const lastUrl = await Promise.race([popupClosed,
      new Promise((_, reject) => setTimeout(() => reject(new Error('the login window did not close')), 15000))]);
    assert.match(lastUrl, /\/callback\/test\?/);
    await page.waitForFunction((sel) => document.querySelector(`${sel} .account-status`).textContent.startsWith('Logged in'),
      { timeout: 10000 }, card);
    await page.waitForFunction((sel) => /Web is logged in$/.test(document.querySelector(`${sel} > .result`).textContent),
      { timeout: 10000 }, card);
    console.log('accounts page: ok');
  } finally {
    await browser.close();
  }
}

finish(main);
