// The dashboard screens in headless Chromium against the real server program
// on loopback: the overview, the activity feed with its filters, the journal
// lists and the machine identity, over a data folder seeded with the sqlite3
// tool while the server runs (the store is shared in WAL mode).
//   node dashboard_browser_test.js SERVER_PROGRAM
// Exits 0 when every check passed.
'use strict';
const assert = require('assert/strict');
const path = require('path');
const { execFileSync } = require('child_process');
const puppeteer = require('puppeteer-core');
const { CHROMIUM, startServer, finish } = require('./browser_kit');

const PROGRAM = process.argv[2];


function today() {
  return new Date(Date.now() + 5.5 * 3600e3).toISOString().slice(0, 10);
}

function seed(db) {
  const day = today();
  const inst = JSON.stringify({ exch: 'NFO', symbol: 'NIFTY', type: 'CE', expiry: '2025-01-30', strike: '24500', lot_size: 75 });
  const msg = JSON.stringify({ body: { reason: 'breakout', legs: [{ inst: JSON.parse(inst), side: 'sell', qty: 150 }] } });
  const sql = `
    INSERT INTO strategies(id, name, source, code, settings, created_at) VALUES('s1', 'Momentum <b>', 'zentrovia', 'M1', '{}', '${day}');
    INSERT INTO alerts(id, source, kind, strategy, received_at, result, reason, detail, msg)
      VALUES('a1', 'zentrovia', 'entry', 's1', '${day}T09:15:00.000+05:30', 'traded', 'ok', '{}', '${msg.replace(/'/g, "''")}');
    INSERT INTO alerts(id, source, kind, strategy, received_at, result, reason, detail, msg)
      VALUES('a2', 'zentrovia', 'exit', 's1', '${day}T09:16:00.000+05:30', 'refused', 'risk', '{not json', '{');
    INSERT INTO orders(order_ref, alert_id, strategy, account_ref, inst, side, qty, status, created_at, group_id, message)
      VALUES('o1', 'a1', 's1', 'paper', '${inst}', 'sell', 150, 'rejected', '${day}T09:15:00.100+05:30', 'g1', 'RMS: margin');`;
  execFileSync('sqlite3', [db], { input: sql });
}


async function texts(page, sel) {
  return page.$$eval(sel, (els) => els.map((e) => e.textContent));
}

async function main() {
  const srv = await startServer(PROGRAM);
  seed(path.join(srv.data, 'executor.db'));
  const browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
  try {
    const page = await (await browser.createBrowserContext()).newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // A plain local visit before any user exists signs in as the window admin.
    await page.goto(srv.base + '/');
    await page.waitForSelector('#shell:not([hidden])');

    // Overview: counts, the paper account, the strategy row as text, not markup.
    await page.waitForFunction(() => document.querySelector('#overview-counts').textContent.includes('traded 1'));
    assert.match(await page.$eval('#overview-counts', (e) => e.textContent), /refused 1/);
    assert.ok((await texts(page, '#overview-accounts tbody td')).includes('paper'));
    const row = await texts(page, '#overview-strategies tr[data-strategy="s1"] td');
    assert.equal(row[0], 'Momentum <b>');
    assert.equal(row[5], '2');
    assert.equal(await page.$('#overview-strategies b'), null);
    assert.equal(await page.$eval('#quit', (e) => e.hidden), false);

    // Activity: newest first, the order under its alert, the broken row still shown.
    await page.waitForFunction(() => document.querySelectorAll('#activity-list > li.alert').length === 2);
    const items = await texts(page, '#activity-list > li');
    assert.match(items[0], /refused risk/);
    assert.match(items[1], /sell 150 NIFTY 2025-01-30 24500 CE/);
    assert.match(items[1], /paper sell 2 lots NIFTY 2025-01-30 24500 CE rejected — RMS: margin/);
    await page.$eval('#activity-filter [name=problems]', (el) => { el.checked = true; });
    await page.$eval('#activity-filter [name=account]', (el) => { el.value = 'nobody'; });
    await page.click('#activity-filter button');
    await page.waitForFunction(() => document.querySelectorAll('#activity-list > li').length === 0);
    await page.$eval('#activity-filter [name=account]', (el) => { el.value = ''; });
    await page.$eval('#activity-filter [name=limit]', (el) => { el.value = 'abc'; });
    await page.click('#activity-filter button');
    await page.waitForFunction(() => document.querySelector('#message').textContent.includes('422'));

    // Journals: orders with their label, the audit journal with the set-up.
    await page.select('#journal-pick [name=journal]', 'orders');
    await page.click('#journal-pick button');
    await page.waitForFunction(() => document.querySelectorAll('#journal-table tbody tr').length === 1);
    assert.ok((await texts(page, '#journal-table tbody td')).includes('NIFTY 2025-01-30 24500 CE'));
    await page.select('#journal-pick [name=journal]', 'audit');
    await page.click('#journal-pick button');
    await page.waitForFunction(() => [...document.querySelectorAll('#journal-table tbody td')].some((td) => td.textContent === 'local_signin'));

    // Machine identity, detected again on demand.
    assert.equal((await texts(page, '#machine-table tbody tr')).length, 3);
    await page.click('#machine-detect');
    await page.waitForFunction(() => document.querySelector('#message').textContent === 'Machine identity detected');
    assert.deepEqual(errors, []);
    console.log('dashboard screens: all checks passed');
  } finally {
    await browser.close();
  }
}

finish(main);
