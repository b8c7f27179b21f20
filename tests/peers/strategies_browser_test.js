// The strategy and settings screens in headless Chromium against the real
// server program on loopback: map an account to a strategy, stop entries
// with a square-off, close a strategy from the page, and save a tag.
//   node strategies_browser_test.js SERVER_PROGRAM
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const path = require('path');
const { execFileSync } = require('child_process');
const puppeteer = require('puppeteer-core');
const { CHROMIUM, startServer, finish } = require('./browser_kit');

const PROGRAM = process.argv[2];
const INST = '{"exch": "NFO", "symbol": "NIFTY", "type": "FUT", "expiry": "2031-03-27", "lot_size": 75}';



function sql(db, text) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, text], { encoding: 'utf8' }).trim();
}

async function message(page, text) {
  await page.waitForFunction((t) => document.querySelector('#message').textContent === t, { timeout: 10000 }, text);
}

async function type(page, form, values) {
  for (const [name, value] of Object.entries(values)) {
    const sel = `${form} [name=${name}]`;
    await page.$eval(sel, (el) => { el.value = ''; });
    await page.type(sel, value);
  }
}

async function main() {
  const started = await startServer(PROGRAM);
  const srv = { base: started.base, db: path.join(started.data, 'executor.db') };
  const browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
  try {
    const page = await (await browser.createBrowserContext()).newPage();
    page.on('dialog', (d) => d.accept());
    // A plain local visit before any user exists signs in as the owner.
    await page.goto(srv.base + '/');
    await page.waitForFunction(() => !document.querySelector('#shell').hidden);

    const now = new Date().toISOString();
    sql(srv.db, `INSERT INTO accounts(account_ref, broker, label, client_code, multiplier, enabled, mode, kill, risk, draft,
                                      created_at)
                 VALUES('P1', 'paper', 'P1', '', 1.0, 1, 'paper', 0, '{}', 0, '${now}');
                 INSERT INTO strategies(id, name, source, enabled, settings, kill, added, created_at)
                 VALUES('s1', 'Trend', 'zentrovia', 0, '{}', 0, 0, '${now}');
                 INSERT INTO book(strategy, account_ref, inst_key, inst, qty, avg_price, realized, updated_at)
                 VALUES('s1', 'P1', 'NFO|NIFTY|FUT|2031-03-27|', '${INST}', 75, '100', '0', '${now}');`);

    // Map the account with a multiplier, add and switch the strategy on.
    await type(page, '#strategy-save', { sid: 's1', accounts: 'P1:2' });
    await page.select('#strategy-save [name=added]', '1');
    await page.click('#strategy-save [name=enabled]');
    await page.click('#strategy-save button');
    await message(page, 'Strategy saved');
    assert.equal(sql(srv.db, "SELECT settings || ' ' || enabled || ' ' || added FROM strategies WHERE id='s1'"),
      '{"accounts": [{"account_ref": "P1", "multiplier": 2}]} 1 1');

    // Unmapping the account while it holds the position is refused.
    await type(page, '#strategy-save', { accounts: 'P9:1' });
    await page.click('#strategy-save button');
    await page.waitForFunction(() => /P1/.test(document.querySelector('#message').textContent));
    assert.match(sql(srv.db, "SELECT settings FROM strategies WHERE id='s1'"), /"P1"/);

    // Stop entries for the strategy and close its position at once.
    await page.select('#kill [name=scope]', 'strategy');
    await type(page, '#kill', { id: 's1' });
    await page.click('#kill [name=square_off]');
    await page.click('#kill button');
    await message(page, 'Entries stopped; 1 close order(s) sent');
    assert.equal(sql(srv.db, "SELECT kill FROM strategies WHERE id='s1'"), '1');
    assert.equal(sql(srv.db, "SELECT count(*) FROM orders WHERE strategy='s1' AND purpose != 'open'"), '1');
    await page.click('#kill-off');
    await message(page, 'Entries allowed again');
    assert.equal(sql(srv.db, "SELECT kill FROM strategies WHERE id='s1'"), '0');

    // Close from the strategy form: the open close order already covers it.
    sql(srv.db, "DELETE FROM orders; UPDATE book SET qty=-75");
    await page.click('#strategy-close');
    await message(page, '1 close order(s) sent');

    // The executor tag, cleaned by the server.
    await type(page, '#settings-form', { tag: '  Desk   One ' });
    await page.click('#settings-form button');
    await message(page, 'Settings saved');
    assert.equal(await page.$eval('#settings-form [name=tag]', (el) => el.value), 'Desk One');
    console.log('strategy screens: all checks passed');
  } finally {
    await browser.close();
  }
}

finish(main);
